// The main window without an adapter: its controls, the start with and
// without ports, the refresh of the port list, and the connection states on
// a fake line (lost line, stop during a job, hand-over to the progress
// window).
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/case_name.h"
#include "tests/fake_port.h"
#include "tests/ui/ui_test_support.h"
#include "tests/worker_probe.h"
#include "ui/auxiliary/progress.h"
#include "ui/lb_button.h"
#include "ui/unit1.h"

namespace {

using testing_support::FakePort;
using ui::TFUpdate;
using ui_testing::ProcessEventsUntil;
using testing_support::PrintTo;

// Check boxes and push buttons both go through the QAbstractButton branch. An unsupported widget
// records a failure and yields an empty text, so the calling loop can go on to its other controls.
QString TextOf(const QWidget* widget) {
  if (auto* button = qobject_cast<const QAbstractButton*>(widget)) return button->text();
  if (auto* label = qobject_cast<const QLabel*>(widget)) return label->text();
  if (auto* edit = qobject_cast<const QLineEdit*>(widget)) return edit->text();
  if (auto* group = qobject_cast<const QGroupBox*>(widget)) return group->title();
  ADD_FAILURE() << "no text for " << widget->objectName().toStdString();
  return {};
}

// Returns the list entries alone. The text of an editable box can differ from all of them, which
// is why tests check currentText separately.
QStringList ItemsOf(const QComboBox* box) {
  QStringList items;
  for (int i = 0; i < box->count(); ++i) items << box->itemText(i);
  return items;
}

// A port list that a test can change between refreshes.
struct PortList {
  std::vector<std::string> names;
  int calls = 0;
  // The returned function keeps a pointer to this object, so the PortList must outlive the window
  // and stay where it is; tests declare it before the window for that reason.
  TFUpdate::PortLister Lister() {
    return [this] {
      ++calls;
      return names;
    };
  }
};

TEST(MainWindowLayout, ControlsHaveTheirNamesTextsAndVisibility) {
  PortList ports{{"ttyUSB0"}};
  TFUpdate window(ports.Lister());
  struct Control {
    const char* name;
    const char* text;
    bool shown;
  };
  const Control controls[] = {
      {"Label5", "Com Port:", true},
      {"LbButton3", "LbButton3", true},
      {"New", "Init", true},
      {"Label1", "----", true},
      {"about", "About", true},
      {"Button2", "Init", false},
      {"Button7", "Button7", false},
      {"Label2", "----", false},
      {"Label3", "----", false},
      {"btn_Prm_Gen", "Write Data", true},
      {"LbButton1", "Read Data", true},
      {"Label15", "", true},
      {"Label16", "", true},
      {"Label18", "", true},
      {"Label20", "", true},
      {"Button4", "Write Data", false},
      {"Button5", "Read Data", false},
      {"LbButton2", "Update Firmware", true},
      {"Label21", "Progress: ", true},
      {"Label22", "  ", true},
      {"Button6", "Update Firmware", false},
      {"CB_Read", "Read Firmware after write", false},
      {"Button12", "Read Protection", false},
      {"Button14", "Write Protection", false},
      {"Edit1", "0x00000000", false},
      {"Label7", "", false},
      {"Button15", "Read MAC Address", false},
      {"Button1", "Write MAC Address", false},
      {"Edit2", "0x000000000000", false},
      {"Label9", "", false},
      {"Button3", "Write All Parameter (Protection + MAC Addess)", false},
  };
  // The window is not shown in this test. isVisibleTo tells whether a control would appear if it
  // were, so hidden controls can be told apart without a screen.
  for (const Control& control : controls) {
    SCOPED_TRACE(control.name);
    auto* widget = window.findChild<QWidget*>(QString::fromLatin1(control.name));
    ASSERT_NE(widget, nullptr);
    EXPECT_EQ(TextOf(widget), QString::fromLatin1(control.text));
    EXPECT_EQ(widget->isVisibleTo(&window), control.shown);
  }

  QStringList shownGroups;
  QStringList hiddenGroups;
  // Each title lands in one of two lists, so a group box that is added, removed or switched
  // between shown and hidden breaks one of the comparisons below.
  for (const QGroupBox* group : window.findChildren<QGroupBox*>()) {
    (group->isVisibleTo(&window) ? shownGroups : hiddenGroups) << group->title();
  }
  EXPECT_EQ(shownGroups, (QStringList{" INIT COM ", " DATA SERIALS ", " FIRMWARE "}));
  EXPECT_EQ(hiddenGroups, (QStringList{" PROTECTION ", " MAC ADDRESS ", " WRITE ALL "}));

  EXPECT_TRUE(window.CB_Read->isChecked());
  // Lookup by object name and the public member must lead to the same object, since tests and
  // handlers reach the controls in both ways.
  EXPECT_EQ(window.findChild<QCheckBox*>("CB_Read"), window.CB_Read);
  EXPECT_EQ(window.findChild<QProgressBar*>("GPB"), window.GPB);
  EXPECT_EQ(window.GPB->minimum(), 0);
  EXPECT_EQ(window.GPB->maximum(), 100);
  EXPECT_EQ(window.findChild<QTimer*>("T_Auto"), window.T_Auto);
  EXPECT_EQ(window.T_Auto->interval(), 500);
  EXPECT_FALSE(window.T_Auto->isActive());
}

TEST(MainWindowLayout, SettingsListsOfferTheirValues) {
  PortList ports;
  TFUpdate window(ports.Lister());
  // The M-Bus rates are the first eight serial rates in the same order. Order matters because the
  // adapter stores positions: 9600 is entry 5 in both lists, so inserting a rate earlier would
  // change the meaning of stored bytes.
  const QStringList mbusRates{"300", "600", "1200", "2400", "4800", "9600", "19200", "38400"};
  const QStringList parities{"NONE", "EVEN", "ODD"};
  struct Choice {
    QComboBox* box;
    QStringList items;
    QString chosen;
  };
  const Choice choices[] = {
      {window.CB_Baud_Ser, mbusRates + QStringList{"57600", "115200"}, "9600"},
      {window.CB_Par_Ser, parities, "NONE"},
      {window.CB_Baud_MBus, mbusRates, "9600"},
      {window.CB_Par_MBus, parities, "NONE"},
  };
  for (const Choice& choice : choices) {
    SCOPED_TRACE(choice.box->objectName().toStdString());
    EXPECT_EQ(ItemsOf(choice.box), choice.items);
    EXPECT_EQ(choice.box->currentText(), choice.chosen);
    EXPECT_FALSE(choice.box->isEditable());  // picked, never typed
  }
  EXPECT_TRUE(window.CB_ComPort->isEditable());
}

TEST(MainWindowLayout, FixedWindowWithCaptionAndColours) {
  PortList ports;
  TFUpdate window(ports.Lister());
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

  EXPECT_EQ(window.windowTitle(), "Korvane - SW40913 USB from/to M-Bus");
  EXPECT_EQ(window.size(), QSize(395, 458));
  // Equal minimum and maximum sizes are what keep the operator from resizing the window.
  EXPECT_EQ(window.minimumSize(), window.maximumSize());
  EXPECT_FALSE(window.windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(window.windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_EQ(ui_testing::PaintedAt(window, {1, 1}), QColor(248, 247, 237));
  // The window sits in the middle of the screen.
  const QPoint offset =
      window.frameGeometry().center() - window.screen()->availableGeometry().center();
  // Centres are whole pixels, so rounding can shift each axis by one; one pixel in both x and y
  // adds up to the 2 allowed here.
  EXPECT_LE(offset.manhattanLength(), 2);
}

TEST(MainWindowLayout, TabOrderRunsFromPortBoxToUpdateFirmware) {
  PortList ports{{"ttyUSB0"}};
  TFUpdate window(ports.Lister());
  const QList<QWidget*> expected = {
      window.CB_ComPort,  window.about,        window.New,         window.LbButton3,
      window.CB_Baud_Ser, window.CB_Par_Ser,   window.CB_Baud_MBus, window.CB_Par_MBus,
      window.btn_Prm_Gen, window.LbButton1,    window.LbButton2};
  QList<QWidget*> chain;
  QWidget* widget = window.CB_ComPort;
  // Qt's focus chain is a ring, so the walk starts at the port box and ends on coming back to it.
  // The test sits at the bottom because start and end are the same widget. Other widgets in the
  // ring are skipped, and only the relative order of the expected ones counts.
  do {
    if (expected.contains(widget) && !chain.contains(widget)) chain << widget;
    widget = widget->nextInFocusChain();
  } while (widget != window.CB_ComPort);
  EXPECT_EQ(chain, expected);
}

TEST(MainWindowLayout, FlatButtonsKeepTheirAccessibleNameAndPress) {
  PortList ports{{"ttyUSB0"}};
  TFUpdate window(ports.Lister());
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

  // Without a connection this set holds both enabled and disabled buttons, so the state and action
  // checks below are exercised both ways.
  for (ui::TLbButton* button : {window.LbButton3, window.New, window.about, window.btn_Prm_Gen,
                                window.LbButton1, window.LbButton2}) {
    SCOPED_TRACE(button->objectName().toStdString());
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(button);
    ASSERT_NE(face, nullptr);
    EXPECT_EQ(face->role(), QAccessible::Button);
    EXPECT_EQ(face->text(QAccessible::Name), button->text());
    EXPECT_EQ(face->state().disabled, !button->isEnabled());
    ASSERT_NE(face->actionInterface(), nullptr);
    // Qt offers the press of an enabled button only.
    EXPECT_EQ(face->actionInterface()->actionNames().contains(
                  QAccessibleActionInterface::pressAction()),
              button->isEnabled());
  }

  // Pressing through the accessibility interface runs the handler (Qt
  // animates the click, so it lands a moment later).
  const int before = ports.calls;
  QAccessible::queryAccessibleInterface(window.LbButton3)
      ->actionInterface()
      ->doAction(QAccessibleActionInterface::pressAction());
  // Events have to run for the animated click to finish; checking the count straight after
  // doAction would be too early.
  EXPECT_TRUE(ProcessEventsUntil([&] { return ports.calls == before + 1; }));
}

// The state right after the start, with the ports found or none.
struct StartCase {
  const char* name;
  std::vector<std::string> ports;
  QStringList items;
  // Kept apart from items because the box can show a text that is no entry: with no ports the list
  // is empty and the box reads "----".
  QString boxText;
  bool newShown;
};

// Names the case in test output, where GoogleTest would dump its bytes.
class MainWindowStart : public testing::TestWithParam<StartCase> {};

TEST_P(MainWindowStart, ListsThePortsAndWaitsNotConnected) {
  const StartCase& start = GetParam();
  PortList ports{start.ports};
  TFUpdate window(ports.Lister());

  EXPECT_EQ(ItemsOf(window.CB_ComPort), start.items);
  EXPECT_EQ(window.CB_ComPort->currentText(), start.boxText);
  EXPECT_EQ(window.PortCount, static_cast<int>(start.ports.size()));
  EXPECT_EQ(window.New->isVisibleTo(&window), start.newShown);

  EXPECT_EQ(window.arm_SER, nullptr);
  EXPECT_EQ(window.Connected, 0);
  EXPECT_EQ(window.FInitStarted, 0);
  EXPECT_EQ(window.Label1->text(), "----");
  EXPECT_EQ(window.New->text(), "Init");
  EXPECT_FALSE(window.LbButton2->isEnabled());
  EXPECT_FALSE(window.btn_Prm_Gen->isEnabled());
  EXPECT_FALSE(window.LbButton1->isEnabled());
  EXPECT_TRUE(window.LbButton3->isEnabled());
  EXPECT_TRUE(window.about->isEnabled());
}

INSTANTIATE_TEST_SUITE_P(
    Ports, MainWindowStart,
    testing::Values(StartCase{"none", {}, {}, "----", false},
                    StartCase{"two",
                              {"ttyS0", "ttyUSB0"},
                              {"ttyS0", "ttyUSB0"},
                              "ttyS0",
                              true}),
    testing_support::CaseName());

TEST(MainWindowRefresh, ReplacesTheListAndKeepsTheBoxText) {
  PortList ports{{"ttyUSB0"}};
  TFUpdate window(ports.Lister());
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  // A typed name that neither the old nor the new list holds, so it can survive the refresh only
  // by being kept as text.
  window.CB_ComPort->setEditText("ttyACM7");

  ports.names = {"ttyS0", "ttyUSB0", "ttyUSB1"};
  QTest::mouseClick(window.LbButton3, Qt::LeftButton);

  EXPECT_EQ(ItemsOf(window.CB_ComPort), (QStringList{"ttyS0", "ttyUSB0", "ttyUSB1"}));
  EXPECT_EQ(window.CB_ComPort->currentText(), "ttyACM7");
  EXPECT_EQ(window.PortCount, 3);
  EXPECT_TRUE(window.New->isVisible());
}

TEST(MainWindowRefresh, ShowsConnectOnceAPortAppears) {
  PortList ports;
  TFUpdate window(ports.Lister());
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

  // Calls the handler directly, so the result does not depend on the mouse reaching the button.
  window.LbButton3Click();
  EXPECT_FALSE(window.New->isVisible()) << "still nothing to connect to";
  EXPECT_EQ(window.CB_ComPort->currentText(), "----");

  ports.names = {"ttyUSB0"};
  window.LbButton3Click();
  EXPECT_TRUE(window.New->isVisible());
  EXPECT_EQ(ItemsOf(window.CB_ComPort), QStringList{"ttyUSB0"});
  // The box text is kept even when it is the "----" placeholder: a newly found port is listed but
  // not chosen for the operator.
  EXPECT_EQ(window.CB_ComPort->currentText(), "----");

  // A refresh that finds nothing again leaves the button as it is.
  ports.names = {};
  // The count falls back to 0 while the connect button stays visible, so visibility must not be
  // derived from PortCount alone.
  window.LbButton3Click();
  EXPECT_TRUE(window.New->isVisible());
  EXPECT_EQ(window.PortCount, 0);
}

TEST(MainWindowChosenPort, IsListedAndChosenThoughDiscoveryMissesIt) {
  PortList ports;  // nothing found: the connect button would stay hidden
  TFUpdate window(ports.Lister());
  // With no discovered ports, choosing one must both add the entry and reveal the connect button.
  window.ChoosePort("/tmp/sw40913-sim");
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  EXPECT_EQ(ItemsOf(window.CB_ComPort), QStringList{"/tmp/sw40913-sim"});
  EXPECT_EQ(window.CB_ComPort->currentText(), "/tmp/sw40913-sim");
  EXPECT_TRUE(window.New->isVisible());

  // A refresh keeps it in the list, after what the discovery found.
  ports.names = {"ttyUSB0"};
  window.LbButton3Click();
  EXPECT_EQ(ItemsOf(window.CB_ComPort), (QStringList{"ttyUSB0", "/tmp/sw40913-sim"}));
  EXPECT_EQ(window.CB_ComPort->currentText(), "/tmp/sw40913-sim");
}

TEST(MainWindowChosenPort, AListedPortIsChosenNotRepeated) {
  PortList ports{{"ttyS0", "ttyUSB0"}};
  TFUpdate window(ports.Lister());
  // The name is already the second entry, so choosing it moves the selection from ttyS0 and must
  // leave the list at two entries.
  window.ChoosePort("ttyUSB0");
  EXPECT_EQ(ItemsOf(window.CB_ComPort), (QStringList{"ttyS0", "ttyUSB0"}));
  EXPECT_EQ(window.CB_ComPort->currentText(), "ttyUSB0");
}

TEST(MainWindowClose, ClosesAtOnceWithoutAWorker) {
  PortList ports;
  TFUpdate window(ports.Lister());
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  EXPECT_TRUE(window.close());
  EXPECT_FALSE(window.isVisible());
}

TEST(MainWindowButton7, DoesNothingWithoutAWorker) {
  PortList ports;
  TFUpdate window(ports.Lister());
  // A text the window would not set itself, so any write to the label by the handler shows up.
  window.Label1->setText("unchanged");
  window.Button7Click();
  EXPECT_EQ(window.Label1->text(), "unchanged");
}

// A window whose workers talk to fake lines that the test holds.
class MainWindowOnFakeLine : public testing::Test {
 protected:
  MainWindowOnFakeLine()
      : window_(ports_.Lister(),
                devlink::Tarm_SER::Setup{[this] {
                                           // The fake line goes to the worker as its owner, while
                                           // the test keeps a bare pointer for steering it. The
                                           // lock is needed because the worker's thread makes its
                                           // port while the test's thread may be reading the list.
                                           auto port = std::make_unique<FakePort>();
                                           std::lock_guard lock(mutex_);
                                           lines_.push_back(port.get());
                                           return port;
                                         },
                                         std::chrono::milliseconds(0),
                                         {}, {}}) {
    window_.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window_));
  }

  // The line of the latest worker; it lives as long as that worker.
  FakePort& LatestLine() {
    // Needs a worker that has already made its port, as back() on an empty list is undefined;
    // tests call this after a successful connect.
    std::lock_guard lock(mutex_);
    return *lines_.back();
  }

  // Describes the state after a connection has ended, where the button reads "Connect"; before the
  // first attempt it reads "Init". The status differs by cause, "----" after a disconnect and
  // "Connection lost" after a failure.
  void ExpectNotConnected(const QString& status) {
    EXPECT_EQ(window_.arm_SER, nullptr);
    EXPECT_EQ(window_.Connected, 0);
    EXPECT_EQ(window_.FInitStarted, 0);
    EXPECT_EQ(window_.Label1->text(), status);
    EXPECT_EQ(window_.New->text(), "Connect");
    EXPECT_FALSE(window_.LbButton2->isEnabled());
    EXPECT_FALSE(window_.btn_Prm_Gen->isEnabled());
    EXPECT_FALSE(window_.LbButton1->isEnabled());
    EXPECT_TRUE(window_.LbButton3->isEnabled());
  }

  // Declaration order matters: window_ comes last, so it is destroyed first, while the port list,
  // mutex and line list that its callbacks use still exist. It also lets the window's constructor
  // call the lister.
  PortList ports_{{"ttyFAKE0"}};
  std::mutex mutex_;
  std::vector<FakePort*> lines_;
  TFUpdate window_;
};

TEST_F(MainWindowOnFakeLine, LostLineEndsTheConnection) {
  window_.Button2Click();
  ASSERT_EQ(window_.Label1->text(), "Initialized");

  LatestLine().Unplug();
  // The next write to the line fails, and the worker's thread ends.
  devlink::WorkerProbe{*window_.arm_SER}.SetJob(devlink::jobSendBootQuery);
  // The window clears arm_SER while handling the end of the worker, so events must be processed
  // here; a plain wait on the thread would not bring the state forward.
  ASSERT_TRUE(ProcessEventsUntil([&] { return window_.arm_SER == nullptr; }));
  ExpectNotConnected("Connection lost");

  window_.Button2Click();
  EXPECT_EQ(window_.Label1->text(), "Initialized");
  EXPECT_EQ(window_.Connected, 1);
}

TEST_F(MainWindowOnFakeLine, LateNoticeOfAnEarlierWorkerIsIgnored) {
  window_.Button2Click();
  ASSERT_EQ(window_.Connected, 1);
  LatestLine().Unplug();
  devlink::WorkerProbe{*window_.arm_SER}.SetJob(devlink::jobSendBootQuery);
  while (!window_.arm_SER->ThreadEnded()) std::this_thread::yield();
  // Disconnect joins the worker's thread, so its notice is posted by now,
  // but not yet handled: no events run until the new connection stands.
  window_.Button2Click();
  // The previous click disconnected and this one connects again, so a second worker stands while
  // the first one's notice is still queued.
  window_.Button2Click();
  ASSERT_EQ(window_.Label1->text(), "Initialized");

  // Delivers the old notice now. Its handler has to recognise that it belongs to another worker;
  // otherwise it would end the new connection and show "Connection lost".
  QCoreApplication::processEvents();
  EXPECT_EQ(window_.Label1->text(), "Initialized");
  EXPECT_EQ(window_.Connected, 1);
  EXPECT_NE(window_.arm_SER, nullptr);
}

TEST_F(MainWindowOnFakeLine, DisconnectDuringAJobStopsTheWorker) {
  window_.Button2Click();
  ASSERT_EQ(window_.Connected, 1);
  // A read that no one answers: the worker stays in its wait for the reply.
  LatestLine().SetRealTime(true);
  devlink::WorkerProbe{*window_.arm_SER}.SetJob(devlink::jobReadBlock);

  // The click has to interrupt the unanswered read and finish the disconnect before it returns,
  // since the state is checked at once without running further events.
  window_.Button2Click();
  ExpectNotConnected("----");
}

TEST_F(MainWindowOnFakeLine, CloseDuringAJobStopsTheWorkerAndCloses) {
  window_.Button2Click();
  ASSERT_EQ(window_.Connected, 1);
  LatestLine().SetRealTime(true);
  devlink::WorkerProbe{*window_.arm_SER}.SetJob(devlink::jobReadBlock);

  EXPECT_TRUE(window_.close());
  EXPECT_FALSE(window_.isVisible());
  // Closing ends the worker's thread but keeps the object, unlike a disconnect, which clears
  // arm_SER. That is what allows the two checks below to question it.
  ASSERT_NE(window_.arm_SER, nullptr);
  EXPECT_TRUE(window_.arm_SER->ThreadEnded());
  EXPECT_EQ(window_.arm_SER->PortOpen(), false) << "the line is released";
}

TEST_F(MainWindowOnFakeLine, ProgressWindowFollowsTheCurrentWorker) {
  ui::TFprogress progress;
  // Handed over before any connection exists, so the progress window must start with no worker and
  // be told of each change later.
  window_.SetAuxiliaryWindows(nullptr, &progress);
  EXPECT_EQ(progress.Worker(), nullptr);

  window_.Button2Click();
  EXPECT_EQ(progress.Worker(), window_.arm_SER.get());
  window_.Button2Click();
  // The pointer has to be taken back on disconnect, or the progress window would go on referring
  // to a worker that the main window has let go.
  EXPECT_EQ(progress.Worker(), nullptr);
}

}  // namespace
