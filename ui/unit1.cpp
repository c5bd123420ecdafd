#include "ui/unit1.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QTimer>
#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <thread>

#include "base/utf8_path.h"
#include "host/master_folder.h"
#include "host/port_doctor.h"
#include "link/firmware_update.h"
#include "link/parameters.h"
#include "link/port_discovery.h"
#include "ui/auxiliary/progress.h"
#include "ui/auxiliary/uabout.h"
#include "ui/lb_button.h"
#include "ui/window_style.h"

namespace ui {
namespace {

const QString kInitialized = QStringLiteral("Initialized");
const QString kErrorInInit = QStringLiteral("Error in init");
const QString kNoStatus = QStringLiteral("----");
const QString kConnectionLost = QStringLiteral("Connection lost");

// What a write that the adapter refused or did not answer shows, followed by
// the reason.
constexpr char kWriteDataError[] = "Error in Write Data!";
constexpr char kWriteProtectionError[] = "Error in Write Protection!";
constexpr char kWriteMacError[] = "Error in Write MAC Address!";
constexpr char kWriteAllError[] = "Error in Write All!";

const QColor kSkyBlue(166, 202, 240);
const QColor kAboutPressed(61, 201, 103);
const QColor kAboutHot(186, 254, 206);
const QColor kGroupFrame(196, 193, 174);

// The worker opens the port 200 ms after its start; its result is read once.
constexpr std::chrono::milliseconds kOpenResultWait{700};

// Hands the widget back with its own type, so it can be created, named and stored in one
// expression.
template <typename Widget>
Widget* Named(Widget* widget, const char* name) {
  widget->setObjectName(QString::fromLatin1(name));
  return widget;
}

QLabel* AddLabel(QWidget* parent, const char* name, const QString& text, int left, int top) {
  auto* label = Named(new QLabel(text, parent), name);
  label->move(left, top);
  label->adjustSize();
  return label;
}

// A label the code never refers to again: its only part is its text.
void AddStaticLabel(QWidget* parent, const QString& text, int left, int top) {
  auto* label = new QLabel(text, parent);
  label->move(left, top);
  label->adjustSize();
}

QLabel* AddValueLabel(QWidget* parent, const char* name, QRect place) {
  auto* label = Named(new QLabel(parent), name);
  label->setGeometry(place);
  return label;
}

TLbButton* AddCommand(QWidget* parent, const char* name, const QString& caption, QRect place) {
  auto* button = Named(new TLbButton(caption, parent), name);
  button->setGeometry(place);
  return button;
}

// The standard buttons the window keeps hidden beside its flat ones.
QPushButton* AddHiddenButton(QWidget* parent, const char* name, const QString& caption,
                             QRect place) {
  auto* button = Named(new QPushButton(caption, parent), name);
  button->setGeometry(place);
  button->hide();
  return button;
}

QComboBox* AddChoice(QWidget* parent, const char* name, const QStringList& items,
                     const QString& chosen, QRect place) {
  auto* box = Named(new QComboBox(parent), name);
  box->addItems(items);
  // The box is not editable, so this picks the item with the same text; a text missing from the
  // list would leave the first item chosen.
  box->setCurrentText(chosen);
  box->setGeometry(place);
  return box;
}

QGroupBox* AddGroup(QWidget* parent, const char* name, const QString& title, QRect place) {
  auto* group = Named(new QGroupBox(title, parent), name);
  group->setFlat(true);
  group->setGeometry(place);
  return group;
}

// A hidden service group: read and write buttons, the text to write and the
// label for what was read.
struct ServiceGroupLayout {
  // The groups are filled in by position, so the order of these fields matters: two neighbouring
  // strings swapped would still compile and land in the wrong widget.
  const char* name;
  const char* title;
  int top;
  const char* readName;
  const char* readCaption;
  const char* writeName;
  const char* writeCaption;
  const char* editName;
  const char* editText;
  const char* labelName;
};

QGroupBox* AddServiceGroup(QWidget* parent, const ServiceGroupLayout& layout, QPushButton*& read,
                           QPushButton*& write, QLineEdit*& edit, QLabel*& label) {
  // The last four parameters are references to the window's members, which this call sets. Inner
  // positions count from the group's corner, so they hold wherever top puts it.
  QGroupBox* group = AddGroup(parent, layout.name, QString::fromLatin1(layout.title),
                              {8, layout.top, 379, 70});
  read = Named(new QPushButton(QString::fromLatin1(layout.readCaption), group), layout.readName);
  read->setGeometry(14, 22, 120, 24);
  write = Named(new QPushButton(QString::fromLatin1(layout.writeCaption), group), layout.writeName);
  write->setGeometry(140, 22, 120, 24);
  edit = Named(new QLineEdit(QString::fromLatin1(layout.editText), group), layout.editName);
  edit->setGeometry(266, 22, 100, 24);
  label = AddValueLabel(group, layout.labelName, {14, 50, 351, 16});
  group->hide();
  return group;
}

}  // namespace

std::vector<std::string> TFUpdate::SystemPorts() {
  std::vector<std::string> names;
  for (const devlink::PortInfo& port : devlink::ListSerialPorts()) names.push_back(port.name);
  return names;
}

TFUpdate::TFUpdate(PortLister portLister, devlink::Tarm_SER::Setup workerSetup, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      portLister_(std::move(portLister)),
      workerSetup_(std::move(workerSetup)) {
  setObjectName(QStringLiteral("FUpdate"));
  setWindowTitle(QStringLiteral("Korvane - SW40913 USB from/to M-Bus"));
  setFixedSize(395, 458);
  ApplyToolLook(*this);

  Panel_Button = Named(new QWidget(this), "Panel_Button");
  // Taken after setFixedSize, so the panel covers the whole window.
  Panel_Button->setGeometry(rect());
  // Flat group frames: one thin line, no 3-D edge.
  Panel_Button->setStyleSheet(
      QStringLiteral("QGroupBox { border: 1px solid %1; border-radius: 3px; margin-top: 6px; }"
                     "QGroupBox::title { subcontrol-origin: margin; left: 8px; padding: 0px; }")
          .arg(kGroupFrame.name()));

  BuildInitCom();
  BuildDataSerials();
  BuildFirmware();
  BuildServiceGroups();

  T_Auto = Named(new QTimer(this), "T_Auto");
  T_Auto->setInterval(500);
  connect(T_Auto, &QTimer::timeout, this, &TFUpdate::T_AutoTimer);
  jobWatch_ = new QTimer(this);
  jobWatch_->setInterval(50);
  connect(jobWatch_, &QTimer::timeout, this, &TFUpdate::UpdateCommands);

  SetTabOrder();
  // Comes last because it uses what was built above: FirmwareImage writes to Label_Image,
  // FillPortBox to CB_ComPort, and UpdateCommands touches the buttons and jobWatch_.
  FormCreate();
}

TFUpdate::~TFUpdate() {
  if (progress_) progress_->SetWorker(nullptr);
}

void TFUpdate::BuildInitCom() {
  GroupBox_InitCom =
      AddGroup(Panel_Button, "GroupBox_InitCom", QStringLiteral(" INIT COM "), {8, 6, 379, 86});
  QWidget* group = GroupBox_InitCom;

  Label5 = AddLabel(group, "Label5", QStringLiteral("Com Port:"), 14, 24);

  CB_ComPort = Named(new QComboBox(group), "CB_ComPort");
  CB_ComPort->setEditable(true);
  // A typed name is used as it is, not added to the list.
  CB_ComPort->setInsertPolicy(QComboBox::NoInsert);
  CB_ComPort->setGeometry(14, 42, 120, 24);
  CB_ComPort->setEditText(QStringLiteral("- - - -"));

  LbButton3 = AddCommand(group, "LbButton3", QStringLiteral("LbButton3"), {138, 42, 26, 24});
  LbButton3->setIcon(RefreshGlyph());
  LbButton3->SetPictureOnly(true);
  LbButton3->SetFaceColour(QApplication::palette().color(QPalette::Button));
  connect(LbButton3, &QPushButton::clicked, this, &TFUpdate::LbButton3Click);

  New = AddCommand(group, "New", QStringLiteral("Init"), {170, 42, 92, 24});
  New->SetHotColour(kSkyBlue);
  connect(New, &QPushButton::clicked, this, &TFUpdate::Button2Click);

  Label1 = AddValueLabel(group, "Label1", {270, 46, 104, 16});
  Label1->setText(kNoStatus);
  Label_InitReason = AddValueLabel(group, "Label_InitReason", {14, 68, 351, 14});
  Label_InitReason->setFont(ToolFont(9, false));
  Label_InitReason->setStyleSheet(QStringLiteral("color: rgb(192, 0, 0)"));

  about = AddCommand(group, "about", QStringLiteral("About"), {296, 14, 72, 22});
  about->setIcon(InfoGlyph());
  about->SetHotColour(kAboutHot);
  about->SetDownColour(kAboutPressed);
  connect(about, &QPushButton::clicked, this, &TFUpdate::aboutClick);

  Button2 = AddHiddenButton(group, "Button2", QStringLiteral("Init"), {170, 14, 60, 22});
  connect(Button2, &QPushButton::clicked, this, &TFUpdate::Button2Click);
  Button7 = AddHiddenButton(group, "Button7", QStringLiteral("Button7"), {234, 14, 60, 22});
  connect(Button7, &QPushButton::clicked, this, &TFUpdate::Button7Click);
  Label2 = AddLabel(group, "Label2", kNoStatus, 270, 66);
  Label2->hide();
  Label3 = AddLabel(group, "Label3", kNoStatus, 320, 66);
  Label3->hide();
}

void TFUpdate::BuildDataSerials() {
  GroupBox_DataSerials = AddGroup(Panel_Button, "GroupBox_DataSerials",
                                  QStringLiteral(" DATA SERIALS "), {8, 98, 379, 222});
  QWidget* group = GroupBox_DataSerials;
  const auto texts = [](std::span<const char* const> list, int count) {
    QStringList out;
    // Both rate lists are the head of the same table, so an index names the same rate in either
    // box. Button4Click sends that index, not the text.
    for (int i = 0; i < count; ++i) out << QString::fromLatin1(list[i]);
    return out;
  };
  const QStringList parities = texts(devlink::kParities, devlink::kParities.size());
  const QStringList usbRates = texts(devlink::kBaudRates, devlink::kUsbBaudCount);
  const QStringList mbusRates = texts(devlink::kBaudRates, devlink::kMBusBaudCount);
  // Taken by index from the USB list but selected by text, so it has to be among the M-Bus rates
  // as well to be chosen there.
  const QString nineSixHundred = usbRates[devlink::kDefaultBaudIndex];
  const QString none = parities[0];

  // Two columns: the USB side on the left, the M-Bus side on the right.
  constexpr int kLeft = 14;
  constexpr int kRight = 198;
  constexpr int kChoiceOffset = 72;
  constexpr int kChoiceWidth = 96;
  for (const auto& [left, head] : {std::pair{kLeft, "USB"}, std::pair{kRight, "METER BUS"}}) {
    auto* heading = new QLabel(QString::fromLatin1(head), group);
    heading->setFont(ToolFont(11, true));
    heading->move(left, 24);
    heading->adjustSize();
    AddStaticLabel(group, QStringLiteral("BaudRate"), left, 50);
    AddStaticLabel(group, QStringLiteral("Parity"), left, 78);
    AddStaticLabel(group, QStringLiteral("BaudRate"), left, 162);
    AddStaticLabel(group, QStringLiteral("Parity"), left, 186);
  }

  CB_Baud_Ser = AddChoice(group, "CB_Baud_Ser", usbRates, nineSixHundred,
                          {kLeft + kChoiceOffset, 46, kChoiceWidth, 22});
  CB_Par_Ser = AddChoice(group, "CB_Par_Ser", parities, none,
                         {kLeft + kChoiceOffset, 74, kChoiceWidth, 22});
  CB_Baud_MBus = AddChoice(group, "CB_Baud_MBus", mbusRates, nineSixHundred,
                           {kRight + kChoiceOffset, 46, kChoiceWidth, 22});
  CB_Par_MBus = AddChoice(group, "CB_Par_MBus", parities, none,
                          {kRight + kChoiceOffset, 74, kChoiceWidth, 22});

  btn_Prm_Gen = AddCommand(group, "btn_Prm_Gen", QStringLiteral("Write Data"),
                           {kLeft, 110, kChoiceOffset + kChoiceWidth, 26});
  LbButton1 = AddCommand(group, "LbButton1", QStringLiteral("Read Data"),
                         {kRight, 110, kChoiceOffset + kChoiceWidth, 26});

  auto* rule = new QFrame(group);
  rule->setFrameShape(QFrame::HLine);
  rule->setFrameShadow(QFrame::Plain);
  rule->setStyleSheet(QStringLiteral("color: %1").arg(kGroupFrame.name()));
  rule->setGeometry(kLeft, 150, 351, 1);

  Label15 = AddValueLabel(group, "Label15", {kLeft + kChoiceOffset, 162, kChoiceWidth, 16});
  Label16 = AddValueLabel(group, "Label16", {kLeft + kChoiceOffset, 186, kChoiceWidth, 16});
  Label18 = AddValueLabel(group, "Label18", {kRight + kChoiceOffset, 162, kChoiceWidth, 16});
  Label20 = AddValueLabel(group, "Label20", {kRight + kChoiceOffset, 186, kChoiceWidth, 16});

  Label_DataError = AddValueLabel(group, "Label_DataError", {kLeft, 204, 351, 14});
  Label_DataError->setStyleSheet(QStringLiteral("color: rgb(192, 0, 0)"));

  Button4 = AddHiddenButton(group, "Button4", QStringLiteral("Write Data"), {kLeft, 110, 80, 26});
  Button5 = AddHiddenButton(group, "Button5", QStringLiteral("Read Data"), {kRight, 110, 80, 26});
  for (QPushButton* b : {static_cast<QPushButton*>(btn_Prm_Gen), Button4}) {
    connect(b, &QPushButton::clicked, this, &TFUpdate::Button4Click);
  }
  for (QPushButton* b : {static_cast<QPushButton*>(LbButton1), Button5}) {
    connect(b, &QPushButton::clicked, this, &TFUpdate::Button5Click);
  }
}

void TFUpdate::BuildFirmware() {
  GroupBox_Firmware = AddGroup(Panel_Button, "GroupBox_Firmware", QStringLiteral(" FIRMWARE "),
                               {8, 326, 379, 124});
  QWidget* group = GroupBox_Firmware;

  LbButton2 = AddCommand(group, "LbButton2", QStringLiteral("Update Firmware"), {14, 26, 168, 26});
  Label21 = AddLabel(group, "Label21", QStringLiteral("Progress: "), 14, 66);
  // Starts 4 pixels past the caption's right edge, which is known because AddLabel has already
  // sized it.
  Label22 = AddValueLabel(group, "Label22", {Label21->geometry().right() + 4, 66, 260, 16});
  Label22->setText(QStringLiteral("  "));

  GPB = Named(new QProgressBar(group), "GPB");
  GPB->setRange(0, 100);
  GPB->setValue(0);
  GPB->setTextVisible(false);
  GPB->setGeometry(14, 86, 351, 18);
  Label_Image = AddValueLabel(group, "Label_Image", {14, 106, 351, 14});
  Label_Image->setFont(ToolFont(9, false));

  Button6 = AddHiddenButton(group, "Button6", QStringLiteral("Update Firmware"), {14, 26, 120, 26});
  CB_Read = Named(new QCheckBox(QStringLiteral("Read Firmware after write"), group), "CB_Read");
  // Hidden but still in force: its checked state is what Button6Click passes on as readBack.
  CB_Read->setChecked(true);
  CB_Read->move(198, 31);
  CB_Read->adjustSize();
  CB_Read->hide();
  for (QPushButton* b : {static_cast<QPushButton*>(LbButton2), Button6}) {
    connect(b, &QPushButton::clicked, this, &TFUpdate::Button6Click);
  }
}

// The three groups share the area of GroupBox_DataSerials: 70 high at 98, 174 and 250, with gaps
// of 6, they end at 320 just as it does. Shown together with it, they would overlap.
void TFUpdate::BuildServiceGroups() {
  // These commands are for service staff; the groups stay hidden.
  GroupBox_Protection = AddServiceGroup(
      Panel_Button, {"GroupBox_Protection", " PROTECTION ", 98, "Button12", "Read Protection",
                     "Button14", "Write Protection", "Edit1", "0x00000000", "Label7"},
      Button12, Button14, Edit1, Label7);
  GroupBox_MacAddress = AddServiceGroup(
      Panel_Button, {"GroupBox_MacAddress", " MAC ADDRESS ", 174, "Button15", "Read MAC Address",
                     "Button1", "Write MAC Address", "Edit2", "0x000000000000", "Label9"},
      Button15, Button1, Edit2, Label9);

  GroupBox_WriteAll = AddGroup(Panel_Button, "GroupBox_WriteAll", QStringLiteral(" WRITE ALL "),
                               {8, 250, 379, 70});
  Button3 = Named(new QPushButton(QStringLiteral("Write All Parameter (Protection + MAC Addess)"),
                                  GroupBox_WriteAll),
                  "Button3");
  Button3->setGeometry(14, 22, 351, 24);
  Label_WriteAll = AddValueLabel(GroupBox_WriteAll, "Label_WriteAll", {14, 50, 351, 16});
  GroupBox_WriteAll->hide();

  connect(Button12, &QPushButton::clicked, this, &TFUpdate::Button12Click);
  connect(Button14, &QPushButton::clicked, this, &TFUpdate::Button14Click);
  connect(Button15, &QPushButton::clicked, this, &TFUpdate::Button15Click);
  connect(Button1, &QPushButton::clicked, this, &TFUpdate::Button1Click);
  connect(Button3, &QPushButton::clicked, this, &TFUpdate::Button3Click);
}

void TFUpdate::SetTabOrder() {
  QWidget* const order[] = {CB_ComPort,  about,      New,          LbButton3,
                            CB_Baud_Ser, CB_Par_Ser, CB_Baud_MBus, CB_Par_MBus,
                            btn_Prm_Gen, LbButton1,  LbButton2};
  // Links neighbours in pairs, so the array's order is the tab order; starting at 1 keeps order[i
  // - 1] in range.
  for (std::size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);
}

void TFUpdate::SetAuxiliaryWindows(TFAbout* aboutWindow, TFprogress* progressWindow) {
  about_ = aboutWindow;
  progress_ = progressWindow;
  if (progress_) progress_->SetWorker(arm_SER.get());
}

void TFUpdate::FormCreate() {
  FirmwareImage();
  FillPortBox(ListComPorts());
  Connected = 0;
  UpdateCommands();
  // With no port found the Init button is hidden; LbButton3Click and ChoosePort can bring it back.
  if (PortCount == 0) {
    CB_ComPort->setEditText(kNoStatus);
    New->hide();
  } else {
    CB_ComPort->setEditText(CB_ComPort->itemText(0));
  }
}

std::vector<std::string> TFUpdate::ListComPorts() {
  std::vector<std::string> names = portLister_();
  // Counts what the lister found. A port added by FillPortBox is not in it, so PortCount can be 0
  // while the box holds an entry.
  PortCount = static_cast<std::int32_t>(names.size());
  return names;
}

void TFUpdate::FillPortBox(const std::vector<std::string>& names) {
  CB_ComPort->clear();
  for (const std::string& name : names) CB_ComPort->addItem(QString::fromStdString(name));
  // clear() has dropped the chosen port too, so it is added again, but not when the lister already
  // names it.
  if (!chosenPort_.isEmpty() && CB_ComPort->findText(chosenPort_) < 0) {
    CB_ComPort->addItem(chosenPort_);
  }
}

void TFUpdate::ChoosePort(const QString& port) {
  // Stored before the refill, which puts it in the list if need be, so findText below has an entry
  // to find. Init is shown even when PortCount is 0, because the user named the port.
  chosenPort_ = port;
  FillPortBox(ListComPorts());
  CB_ComPort->setCurrentIndex(CB_ComPort->findText(port));
  New->show();
}

void TFUpdate::UpdateCommands() {
  const bool connected = Connected == 1;
  // The ThreadEnded test keeps a job left standing by a stopped thread from holding the commands
  // disabled.
  const bool jobRuns = arm_SER && !arm_SER->ThreadEnded() && arm_SER->Job() != devlink::jobIdle;
  // While a job runs, a second command would be refused by the worker, or
  // show the values of an earlier read as its own.
  const bool busy = updateRunning_ || jobRuns;
  for (TLbButton* command : {LbButton2, btn_Prm_Gen, LbButton1}) {
    command->setEnabled(connected && !busy);
  }
  // Connected is not asked here; the handlers of these buttons check for a usable worker
  // themselves.
  for (QPushButton* hidden :
       {Button4, Button5, Button6, Button12, Button14, Button15, Button1, Button3}) {
    hidden->setEnabled(!busy);
  }
  // The port list may change only while no port is in use.
  LbButton3->setEnabled(!connected);
  // Nothing here tells the window that a job has ended, so a 50 ms poll of this same method finds
  // out and enables the commands again. The poll lasts as long as the job: the tick that sees it
  // over stops the timer.
  if (jobRuns) {
    jobWatch_->start();
  } else {
    jobWatch_->stop();
  }
}

void TFUpdate::Button2Click() {
  // Connected stays 0 after a failed open, so the next click tries again instead of disconnecting.
  if (Connected == 0) {
    Connect();
  } else {
    Disconnect();
  }
}

void TFUpdate::Connect() {
  FInitStarted = 1;
  // A failed attempt leaves its worker behind, and that one has to be stopped before a new one
  // takes its place.
  ReleaseWorker();

  // Numbers the connection so a late notice can be told from a current one: a loss queued by
  // attempt 1 and handled after attempt 2 has begun fails the comparison in LineLost and does not
  // end the new connection.
  const std::uint64_t attempt = ++attempt_;
  devlink::Tarm_SER::Setup setup = workerSetup_;
  // Runs on the worker's thread: the window learns of it through its queue.
  setup.lineLost = [this, attempt] {
    // The window as context object ties the call to its thread, and Qt drops the call if the
    // window is gone by then.
    QMetaObject::invokeMethod(this, [this, attempt] { LineLost(attempt); },
                              Qt::QueuedConnection);
  };
  arm_SER = std::make_shared<devlink::Tarm_SER>(std::move(setup));
  // Set before Resume lets the worker run, since it is the name of the port to open.
  arm_SER->FPortName = CB_ComPort->currentText().toStdString();
  if (progress_) progress_->SetWorker(arm_SER.get());
  arm_SER->Resume();

  // Blocks the window's own thread: of the 700 ms, 200 pass before the worker tries the port,
  // which leaves 500 for the opening. Queued calls such as LineLost wait until control is back in
  // the event loop, so they find the state set below.
  std::this_thread::sleep_for(kOpenResultWait);

  ShowInitReason();
  if (arm_SER->PortOpen()) {
    Label1->setText(kInitialized);
    Connected = 1;
    New->setText(QStringLiteral("Disconnect"));
    UpdateCommands();
  } else {
    Label1->setText(kErrorInInit);
  }
}

void TFUpdate::ShowInitReason() {
  QString reason;
  // An open port skips this block, so reason stays empty and the lines below wipe the text of an
  // earlier failure.
  if (!arm_SER->PortOpen()) {
    const devlink::OpenStatus status = arm_SER->LastOpenStatus();
    std::string text;
#ifndef _WIN32
    // The doctor's findings say why, and what to do about it.
    text = host::PortProblem(arm_SER->FPortName);
#endif
    // The doctor's finding comes first, then the open status, then a plain timeout. While the
    // status is pending there is no result to describe, so it drops through to the timeout text.
    if (text.empty() && status != devlink::OpenStatus::pending) text = devlink::Describe(status);
    if (text.empty()) text = "the port did not open in time";
    reason = QString::fromStdString(text);
  }
  Label_InitReason->setText(Label_InitReason->fontMetrics().elidedText(
      reason, Qt::ElideRight, Label_InitReason->width()));
  Label_InitReason->setToolTip(reason);
  Label1->setToolTip(reason);
}

void TFUpdate::Disconnect() {
  FInitStarted = 0;
  if (arm_SER) EndConnection(kNoStatus);
}

void TFUpdate::EndConnection(const QString& status) {
  // Released first, so UpdateCommands below finds no worker and no job.
  ReleaseWorker();
  FInitStarted = 0;
  Connected = 0;
  New->setText(QStringLiteral("Connect"));
  Label1->setText(status);
  UpdateCommands();
}

void TFUpdate::ReleaseWorker() {
  if (!arm_SER) return;
  // The progress window holds a plain pointer, so it is cleared before the worker can go.
  if (progress_) progress_->SetWorker(nullptr);
  // Stop is called outright because reset gives up just this window's share: a wait further up the
  // call stack may hold another, and the worker would run on under it.
  arm_SER->Stop();
  arm_SER.reset();
}

void TFUpdate::LineLost(std::uint64_t attempt) {
  // Disconnecting does not raise attempt_, so the number alone would let a late notice through;
  // the empty arm_SER stops it, and the status set by Disconnect stays.
  if (attempt != attempt_ || !arm_SER) return;
  EndConnection(kConnectionLost);
}

void TFUpdate::LbButton3Click() {
  const QString text = CB_ComPort->currentText();
  FillPortBox(ListComPorts());
  CB_ComPort->setEditText(text);
  // An adapter plugged in after the start can be connected to.
  if (PortCount > 0) New->show();
}

void TFUpdate::Button7Click() {
  if (!arm_SER) return;
  Label1->setText(arm_SER->PortOpen() ? kInitialized : kErrorInInit);
}

void TFUpdate::aboutClick() {
  if (about_) about_->exec();
}

// ---- Serial settings ----

std::shared_ptr<devlink::Tarm_SER> TFUpdate::IdleWorker() const {
  // The caller gets its own share, which keeps the worker alive through a wait. A null result
  // covers no connection begun, no worker, and a job still running; callers then leave without
  // changing anything.
  if (FInitStarted != 1 || !arm_SER || arm_SER->Job() != devlink::jobIdle) return nullptr;
  return arm_SER;
}

std::optional<devlink::JobOutcome> TFUpdate::CompletionWait(
    const std::shared_ptr<devlink::Tarm_SER>& worker, std::chrono::milliseconds limit) {
  // The job has just been started, so this disables the commands before events are handled; the
  // call after the wait takes stock again.
  UpdateCommands();
  // A disconnect inside the wait stops the worker, which ends the wait.
  auto outcome = worker->AwaitOutcome(limit, [] { QApplication::processEvents(); });
  UpdateCommands();
  // Events handled in the wait may have disconnected or even reconnected, and then the outcome
  // belongs to a connection that is over. The test works because callers pass their own copy; a
  // reference to arm_SER itself would compare equal regardless.
  if (arm_SER != worker) return std::nullopt;
  return outcome;
}

void TFUpdate::Button4Click() {
  // Sends list positions, one byte each: USB rate, USB parity, M-Bus rate, M-Bus parity. With both
  // parities at their default, bytes 1 and 3 are 0.
  WriteParams(4, 0, devlink::WriteTarget::settings, [this](std::uint8_t* buffer) {
    std::size_t i = 0;
    for (QComboBox* box : {CB_Baud_Ser, CB_Par_Ser, CB_Baud_MBus, CB_Par_MBus}) {
      buffer[i++] = static_cast<std::uint8_t>(box->currentIndex());
    }
    return true;
  }, Label_DataError, kWriteDataError);
}

std::optional<std::shared_ptr<devlink::Tarm_SER>> TFUpdate::ReadParameter(
    devlink::StartResult (devlink::Tarm_SER::*start)()) {
  // Three results: empty when there was no idle worker to ask, a null pointer when the read was
  // refused or failed, and the worker when the reply was good. Callers test in that order, since
  // an empty result must not be dereferenced.
  const auto worker = IdleWorker();
  if (!worker) return std::nullopt;
  if (((*worker).*start)() != devlink::StartResult::started) return nullptr;
  const auto outcome = CompletionWait(worker, devlink::kReadJobLimit);
  return outcome && outcome->reply == devlink::Reply::good ? worker : nullptr;
}

void TFUpdate::Button5Click() {
  const auto read = ReadParameter(&devlink::Tarm_SER::StartReadSettings);
  if (!read) return;
  if (!*read) {
    Label_DataError->setText(QString::fromLatin1(devlink::kReadDataError));
    return;
  }
  const auto texts = devlink::SettingsTexts((*read)->FSettings);
  // Ordered as USB rate, USB parity, M-Bus rate, M-Bus parity; the texts are matched to the labels
  // by index alone.
  const std::array<QLabel*, 4> labels{Label15, Label16, Label18, Label20};
  for (std::size_t i = 0; i < labels.size(); ++i) {
    labels[i]->setText(QString::fromStdString(texts[i]));
  }
  Label_DataError->clear();
}

// ---- Service parameters ----

void TFUpdate::WriteParams(std::int32_t length, std::int32_t offset, devlink::WriteTarget target,
                           const std::function<bool(std::uint8_t* buffer)>& fill, QLabel* outcome,
                           const char* failureText) {
  const auto worker = IdleWorker();
  if (!worker) return;
  // Bytes that the fill function leaves alone hold 0xFF, not what an earlier job left.
  worker->FDataBuffer.fill(0xFF);
  // A false result means that the input did not convert: nothing is sent and the outcome label
  // keeps its text.
  if (!fill(worker->FDataBuffer.data())) return;
  if (worker->StartWriteParams(length, offset, target) != devlink::StartResult::started) return;
  // The job's one exchange ends by itself: acknowledged, refused, or given
  // up after the acknowledgement's time limit.
  const auto ended = CompletionWait(worker, devlink::kWriteJobLimit);
  // No outcome, as after a disconnect inside the wait, is reported as an interrupted exchange.
  const devlink::Reply reply = ended ? ended->reply : devlink::Reply::interrupted;
  if (reply == devlink::Reply::good) {
    outcome->clear();
  } else {
    const QString reason = QString::fromLatin1(devlink::Describe(reply, true));
    outcome->setText(QStringLiteral("%1 (%2)").arg(QString::fromLatin1(failureText), reason));
  }
}

namespace {

std::optional<std::uint64_t> Converted(const QLineEdit* edit, int bits) {
  return devlink::ParseNumberText(edit->text().toStdString(), bits);
}

void Put(std::uint8_t* buffer, std::span<const std::uint8_t> bytes) {
  std::copy(bytes.begin(), bytes.end(), buffer);
}

}  // namespace

void TFUpdate::Button14Click() {
  WriteParams(4, 0, devlink::WriteTarget::service, [this](std::uint8_t* buffer) {
    const auto word = Converted(Edit1, 32);
    // The MAC text must convert as well, though its value is not written.
    if (!word || !Converted(Edit2, 64)) return false;
    Put(buffer, devlink::ProtectionBytes(static_cast<std::uint32_t>(*word)));
    return true;
  }, Label7, kWriteProtectionError);
}

void TFUpdate::Button1Click() {
  // The protection word takes 4 bytes at offset 0, so the address goes in as 6 bytes at offset 4.
  // The bytes still start at the front of the buffer; the offset is handed to the worker. Edit1 is
  // not consulted.
  WriteParams(6, 4, devlink::WriteTarget::service, [this](std::uint8_t* buffer) {
    const auto mac = Converted(Edit2, 64);
    if (!mac) return false;
    Put(buffer, devlink::MacBytes(*mac));
    return true;
  }, Label9, kWriteMacError);
}

void TFUpdate::Button3Click() {
  WriteParams(10, 0, devlink::WriteTarget::service, [this](std::uint8_t* buffer) {
    const auto word = Converted(Edit1, 32);
    // The address is converted just when the protection word was, so the one test of mac below
    // covers both.
    const auto mac = word ? Converted(Edit2, 64) : std::nullopt;
    if (!mac) return false;
    Put(buffer, devlink::ServiceBytes(static_cast<std::uint32_t>(*word), *mac));
    return true;
  }, Label_WriteAll, kWriteAllError);
}

void TFUpdate::Button12Click() {
  const auto read = ReadParameter(&devlink::Tarm_SER::StartReadProtection);
  if (!read) return;
  Label7->setText(*read ? QString::fromStdString(devlink::ProtectionText((*read)->FProtectionWord))
                        : QString::fromLatin1(devlink::kReadProtectionError));
}

void TFUpdate::Button15Click() {
  const auto read = ReadParameter(&devlink::Tarm_SER::StartReadMac);
  if (!read) return;
  Label9->setText(*read ? QString::fromStdString(devlink::MacText((*read)->FMacAddress))
                        : QString::fromLatin1(devlink::kReadDataError));
}

// ---- Firmware update ----

void TFUpdate::Button6Click() {
  if (Connected != 1 || updateRunning_ || !arm_SER) return;
  // A copy, not a reference: the hooks handle events, and a Disconnect among them empties arm_SER
  // while RunFirmwareUpdate still uses the worker.
  const auto worker = arm_SER;
  // Spans the whole update. Between two of its jobs the worker is idle, and without this flag the
  // commands would light up there and a second click could start another update inside the first.
  updateRunning_ = true;
  UpdateCommands();

  devlink::UpdateHooks hooks;
  hooks.status = [this](const char* text) {
    Label22->setText(QString::fromLatin1(text));
    QApplication::processEvents();
  };
  hooks.keepResponsive = [] { QApplication::processEvents(); };
  // The progress timer follows each job; its last tick ends the wait.
  hooks.jobStarted = [this] { T_Auto->start(); };
  // T_Auto ticks every 500 ms, so a job's end can be seen about half a second late, after the bar
  // has been moved once more.
  hooks.jobEndSeen = [this] { return !T_Auto->isActive(); };
  const std::filesystem::path image = FirmwareImage();
  // Where the operator is told to put the image, the folder is there.
  host::MakeImageFolder(image);
  devlink::UpdateOptions options;
  options.readBack = CB_Read->isChecked();
  devlink::RunFirmwareUpdate(*worker, image, options, hooks);

  updateRunning_ = false;
  UpdateCommands();
}

std::filesystem::path TFUpdate::FirmwareImage() {
  const std::filesystem::path image =
      host::ImagePath(base::Utf8Path(QCoreApplication::applicationDirPath().toStdString()));
  const QString path = QString::fromStdString(base::Utf8Text(image));
  // A long path loses its middle on the line; the tooltip has it whole.
  Label_Image->setText(Label_Image->fontMetrics().elidedText(QStringLiteral("Image: ") + path,
                                                             Qt::ElideMiddle,
                                                             Label_Image->width()));
  Label_Image->setToolTip(path);
  return image;
}

void TFUpdate::T_AutoTimer() {
  const auto& worker = arm_SER;
  if (worker) {
    // A job's last tick may pass 100; the bar shows that as full.
    const devlink::JobProgress now = worker->Progress();
    GPB->setValue(devlink::ProgressBarPosition(now.address, now.start, now.end));
  }
  // Handling events can run Disconnect, so arm_SER is tested anew below instead of relying on the
  // check above. Stopping the timer is what jobEndSeen reports to the waiting update.
  QApplication::processEvents();
  // A disconnect or a lost line ends the job as surely as its last block.
  if (!arm_SER || arm_SER->ThreadEnded() || arm_SER->Job() == devlink::jobIdle) T_Auto->stop();
}

void TFUpdate::FormCloseQuery() {
  // Stopped but not released, so an update still on the call stack can wind down with it.
  if (arm_SER) arm_SER->Stop();
}

void TFUpdate::closeEvent(QCloseEvent* event) {
  FormCloseQuery();
  event->accept();
}

// Qt marks a show event as spontaneous when the window system caused it, as on restoring a
// minimised window.
void TFUpdate::showEvent(QShowEvent* event) {
  // Centred when the program opens it, not again when restored.
  if (!event->spontaneous()) CentreOnScreen(*this);
  QWidget::showEvent(event);
}

}  // namespace ui
