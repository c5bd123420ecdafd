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
#include <chrono>
#include <thread>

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

const QColor kSkyBlue(166, 202, 240);
const QColor kAboutPressed(61, 201, 103);
const QColor kAboutHot(186, 254, 206);
const QColor kGroupFrame(196, 193, 174);

// The worker opens the port 200 ms after its start; its result is read once.
constexpr std::chrono::milliseconds kOpenResultWait{700};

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

  SetTabOrder();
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
  const QStringList parities = {QStringLiteral("NONE"), QStringLiteral("EVEN"),
                                QStringLiteral("ODD")};
  QStringList mbusRates;
  for (const char* rate : {"300", "600", "1200", "2400", "4800", "9600", "19200", "38400"}) {
    mbusRates << QString::fromLatin1(rate);
  }
  const QStringList usbRates = mbusRates + QStringList{QStringLiteral("57600"),
                                                       QStringLiteral("115200")};
  const QString nineSixHundred = QStringLiteral("9600");
  const QString none = QStringLiteral("NONE");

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

  Button4 = AddHiddenButton(group, "Button4", QStringLiteral("Write Data"), {kLeft, 110, 80, 26});
  Button5 = AddHiddenButton(group, "Button5", QStringLiteral("Read Data"), {kRight, 110, 80, 26});
}

void TFUpdate::BuildFirmware() {
  GroupBox_Firmware = AddGroup(Panel_Button, "GroupBox_Firmware", QStringLiteral(" FIRMWARE "),
                               {8, 326, 379, 124});
  QWidget* group = GroupBox_Firmware;

  LbButton2 = AddCommand(group, "LbButton2", QStringLiteral("Update Firmware"), {14, 26, 168, 26});
  Label21 = AddLabel(group, "Label21", QStringLiteral("Progress: "), 14, 66);
  Label22 = AddValueLabel(group, "Label22", {Label21->geometry().right() + 4, 66, 260, 16});
  Label22->setText(QStringLiteral("  "));

  GPB = Named(new QProgressBar(group), "GPB");
  GPB->setRange(0, 100);
  GPB->setValue(0);
  GPB->setTextVisible(false);
  GPB->setGeometry(14, 88, 351, 18);

  Button6 = AddHiddenButton(group, "Button6", QStringLiteral("Update Firmware"), {14, 26, 120, 26});
  CB_Read = Named(new QCheckBox(QStringLiteral("Read Firmware after write"), group), "CB_Read");
  CB_Read->setChecked(true);
  CB_Read->move(198, 31);
  CB_Read->adjustSize();
  CB_Read->hide();
}

void TFUpdate::BuildServiceGroups() {
  // These commands are for service staff; the groups stay hidden.
  GroupBox_Protection = AddGroup(Panel_Button, "GroupBox_Protection",
                                 QStringLiteral(" PROTECTION "), {8, 98, 379, 70});
  Button12 = Named(new QPushButton(QStringLiteral("Read Protection"), GroupBox_Protection),
                   "Button12");
  Button12->setGeometry(14, 22, 120, 24);
  Button14 = Named(new QPushButton(QStringLiteral("Write Protection"), GroupBox_Protection),
                   "Button14");
  Button14->setGeometry(140, 22, 120, 24);
  Edit1 = Named(new QLineEdit(QStringLiteral("0x00000000"), GroupBox_Protection), "Edit1");
  Edit1->setGeometry(266, 22, 100, 24);
  Label7 = AddValueLabel(GroupBox_Protection, "Label7", {14, 50, 351, 16});
  GroupBox_Protection->hide();

  GroupBox_MacAddress = AddGroup(Panel_Button, "GroupBox_MacAddress",
                                 QStringLiteral(" MAC ADDRESS "), {8, 174, 379, 70});
  Button15 = Named(new QPushButton(QStringLiteral("Read MAC Address"), GroupBox_MacAddress),
                   "Button15");
  Button15->setGeometry(14, 22, 120, 24);
  Button1 = Named(new QPushButton(QStringLiteral("Write MAC Address"), GroupBox_MacAddress),
                  "Button1");
  Button1->setGeometry(140, 22, 120, 24);
  Edit2 = Named(new QLineEdit(QStringLiteral("0x000000000000"), GroupBox_MacAddress), "Edit2");
  Edit2->setGeometry(266, 22, 100, 24);
  Label9 = AddValueLabel(GroupBox_MacAddress, "Label9", {14, 50, 351, 16});
  GroupBox_MacAddress->hide();

  GroupBox_WriteAll = AddGroup(Panel_Button, "GroupBox_WriteAll", QStringLiteral(" WRITE ALL "),
                               {8, 250, 379, 54});
  Button3 = Named(new QPushButton(QStringLiteral("Write All Parameter (Protection + MAC Addess)"),
                                  GroupBox_WriteAll),
                  "Button3");
  Button3->setGeometry(14, 22, 351, 24);
  GroupBox_WriteAll->hide();
}

void TFUpdate::SetTabOrder() {
  QWidget* const order[] = {CB_ComPort,  about,      New,          LbButton3,
                            CB_Baud_Ser, CB_Par_Ser, CB_Baud_MBus, CB_Par_MBus,
                            btn_Prm_Gen, LbButton1,  LbButton2};
  for (std::size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);
}

void TFUpdate::SetAuxiliaryWindows(TFAbout* aboutWindow, TFprogress* progressWindow) {
  about_ = aboutWindow;
  progress_ = progressWindow;
  if (progress_) progress_->SetWorker(arm_SER.get());
}

void TFUpdate::FormCreate() {
  FillPortBox(ListComPorts());
  Connected = 0;
  UpdateCommands();
  if (PortCount == 0) {
    CB_ComPort->setEditText(kNoStatus);
    New->hide();
  } else {
    CB_ComPort->setEditText(CB_ComPort->itemText(0));
  }
}

std::vector<std::string> TFUpdate::ListComPorts() {
  std::vector<std::string> names = portLister_();
  PortCount = static_cast<std::int32_t>(names.size());
  return names;
}

void TFUpdate::FillPortBox(const std::vector<std::string>& names) {
  CB_ComPort->clear();
  for (const std::string& name : names) CB_ComPort->addItem(QString::fromStdString(name));
}

void TFUpdate::UpdateCommands() {
  const bool connected = Connected == 1;
  for (TLbButton* command : {LbButton2, btn_Prm_Gen, LbButton1}) command->setEnabled(connected);
  // The port list may change only while no port is in use.
  LbButton3->setEnabled(!connected);
}

void TFUpdate::Button2Click() {
  if (Connected == 0) {
    Connect();
  } else {
    Disconnect();
  }
}

void TFUpdate::Connect() {
  FInitStarted = 1;
  ReleaseWorker();

  const std::uint64_t attempt = ++attempt_;
  devlink::Tarm_SER::Setup setup = workerSetup_;
  // Runs on the worker's thread: the window learns of it through its queue.
  setup.lineLost = [this, attempt] {
    QMetaObject::invokeMethod(this, [this, attempt] { LineLost(attempt); },
                              Qt::QueuedConnection);
  };
  arm_SER = std::make_unique<devlink::Tarm_SER>(std::move(setup));
  arm_SER->FPortName = CB_ComPort->currentText().toStdString();
  if (progress_) progress_->SetWorker(arm_SER.get());
  arm_SER->Resume();

  std::this_thread::sleep_for(kOpenResultWait);

  if (arm_SER->FPortOpen.load(std::memory_order_acquire) == 1) {
    Label1->setText(kInitialized);
    Connected = 1;
    New->setText(QStringLiteral("Disconnect"));
    UpdateCommands();
  } else {
    Label1->setText(kErrorInInit);
  }
}

void TFUpdate::Disconnect() {
  FInitStarted = 0;
  if (arm_SER) EndConnection(kNoStatus);
}

void TFUpdate::EndConnection(const QString& status) {
  ReleaseWorker();
  FInitStarted = 0;
  Connected = 0;
  New->setText(QStringLiteral("Connect"));
  Label1->setText(status);
  UpdateCommands();
}

void TFUpdate::ReleaseWorker() {
  if (!arm_SER) return;
  if (progress_) progress_->SetWorker(nullptr);
  arm_SER->Stop();
  arm_SER.reset();
}

void TFUpdate::LineLost(std::uint64_t attempt) {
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
  Label1->setText(arm_SER->FPortOpen.load(std::memory_order_acquire) == 1 ? kInitialized
                                                                           : kErrorInInit);
}

void TFUpdate::aboutClick() {
  if (about_) about_->exec();
}

void TFUpdate::FormCloseQuery() {
  if (arm_SER) arm_SER->Stop();
}

void TFUpdate::closeEvent(QCloseEvent* event) {
  FormCloseQuery();
  event->accept();
}

void TFUpdate::showEvent(QShowEvent* event) {
  // Centred when the program opens it, not again when restored.
  if (!event->spontaneous()) CentreOnScreen(*this);
  QWidget::showEvent(event);
}

}  // namespace ui
