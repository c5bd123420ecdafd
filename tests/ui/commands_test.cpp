// The window's serial settings and service parameter commands, clicked on a
// window connected to adapter-sim over a pseudo-terminal.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "link/arm_usb.h"
#include "tests/case_name.h"
#include "tests/ui/ui_test_support.h"
#include "tests/ui/window_on_simulator.h"

namespace {

using ui_testing::MainWindowOnSimulator;
using ui_testing::TFUpdate;
using testing_support::PrintTo;

// Connected at start, to an adapter started with `simArguments`.
class ConnectedWindow : public MainWindowOnSimulator {
 protected:
  // Connecting happens during construction, so a derived fixture must hand its simulator switches
  // up through this constructor; by the time its own body runs, the adapter is started and the
  // window is connected.
  explicit ConnectedWindow(std::vector<std::string> simArguments = {})
      : MainWindowOnSimulator(std::move(simArguments)) {
    PressConnect();
    ExpectConnected();
  }

  // The click is delivered before this returns, so the button's handler has run to its end by
  // then, including any wait inside it. Code that must act during such a wait has to be scheduled
  // on a timer beforehand.
  void Click(QPushButton* button) { QTest::mouseClick(button, Qt::LeftButton); }

  // A write waits for its acknowledgement; the commands are back after it.
  void ClickAndAwaitJob(QPushButton* button) {
    Click(button);
    // Read Data is switched off while a write waits, so finding it enabled shows that the job is
    // over.
    EXPECT_TRUE(window_.LbButton1->isEnabled());
  }

  // The order follows the stored bytes: serial rate, serial parity, M-Bus rate, M-Bus parity.
  std::vector<QString> SettingsLabels() const {
    return {window_.Label15->text(), window_.Label16->text(), window_.Label18->text(),
            window_.Label20->text()};
  }

  // Stops the simulator before looking at its memory, so this belongs after the last exchange a
  // test makes with the adapter. The address is an offset into the memory image, and address plus
  // length must lie within it, since nothing here checks the range.
  std::vector<std::uint8_t> MemoryAt(std::uint32_t address, std::size_t length) {
    EXPECT_EQ(sim_.Stop(), 0);
    const auto memory = sim_.Memory();
    return {memory.begin() + address, memory.begin() + address + length};
  }
};

// What the adapter stores, what the window shows of it after the read;
// `written` clicks Write Data with the start selections first.
struct SettingsCase {
  const char* name;
  const char* stored;
  // A function rather than a button pointer, because the case table is built before the fixture
  // has created a window to take the button from.
  QPushButton* (*readButton)(TFUpdate&);
  bool written;
  std::vector<QString> labels;
};

QPushButton* VisibleReadButton(TFUpdate& window) { return window.LbButton1; }
QPushButton* HiddenReadButton(TFUpdate& window) { return window.Button5; }

class SettingsTest : public ConnectedWindow, public testing::WithParamInterface<SettingsCase> {
 protected:
  // GetParam is static and the parameter is set before the fixture is created, so it can be used
  // here while the base classes are still being built.
  SettingsTest() : ConnectedWindow({"--settings", GetParam().stored}) {}
};

TEST_P(SettingsTest, ReadShowsWhatTheAdapterHolds) {
  const SettingsCase& c = GetParam();
  // The write has to come before the read: this case starts from zero bytes, and a zero rate byte
  // would read back as 300, not as the expected 9600.
  if (c.written) ClickAndAwaitJob(window_.btn_Prm_Gen);
  Click(c.readButton(window_));
  EXPECT_EQ(SettingsLabels(), c.labels);
  EXPECT_TRUE(window_.Label_DataError->text().isEmpty());
  // Reading leaves the operator's choices as they were.
  EXPECT_EQ(window_.CB_Baud_Ser->currentText(), "9600");
  if (c.written) {
    // Each byte is a position in its selection list, counted from 0: 9600 is entry 5 of both rate
    // lists and NONE is entry 0 of the parity lists.
    EXPECT_EQ(MemoryAt(devlink::kSettingsAddress, 4), (std::vector<std::uint8_t>{5, 0, 5, 0}));
  }
}

// "09020701" splits into 9, 2, 7, 1, which select 115200, ODD, 38400 and EVEN. In "08000803" the 8
// is 57600 in the ten serial rates but lies past the eight M-Bus rates, and 3 lies past the three
// parities, so both of those labels show Error while the valid pair is still shown.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsTest,
    testing::Values(SettingsCase{"Stored", "09020701", VisibleReadButton, false,
                                 {"115200", "ODD", "38400", "EVEN"}},
                    SettingsCase{"ByteOutsideItsList", "08000803", HiddenReadButton, false,
                                 {"57600", "NONE", "Error", "Error"}},
                    SettingsCase{"StartSelectionsWritten", "00000000", VisibleReadButton, true,
                                 {"9600", "NONE", "9600", "NONE"}}),
    testing_support::CaseName());

class SilentAdapterTest : public ConnectedWindow {
 protected:
  // The base constructor still expects a connection, so connecting must not depend on an answer
  // from the adapter.
  SilentAdapterTest() : ConnectedWindow({"--silent-every", "1"}) {}
};

TEST_F(SilentAdapterTest, ReadDataSaysItFailedWhereTheOperatorSeesIt) {
  // Gives the label a known text first, so that a failed read which cleared or replaced it would
  // be noticed.
  window_.Label15->setText("9600");
  Click(window_.LbButton1);
  EXPECT_EQ(window_.Label_DataError->text(), "Error in Read Data!");
  EXPECT_TRUE(window_.Label_DataError->isVisibleTo(&window_));
  EXPECT_EQ(window_.Label15->text(), "9600");  // the labels keep their texts
}

TEST_F(SilentAdapterTest, CommandsAreDisabledWhileAWriteWaitsAndDisconnectEndsIt) {
  // The write waits for an acknowledgement that never comes; inside that
  // wait the commands are off, and a disconnect ends the wait.
  bool disabledDuring = false;
  // The timer is armed before the click because the click returns only when the write has ended;
  // the callback runs in the events handled during that wait.
  QTimer::singleShot(100, &window_, [this, &disabledDuring] {
    disabledDuring = !window_.btn_Prm_Gen->isEnabled() && !window_.LbButton1->isEnabled() &&
                     !window_.LbButton2->isEnabled() && !window_.Button12->isEnabled();
    // The same button connects and disconnects, so pressing it here takes the connection away
    // under the waiting write.
    PressConnect();
  });
  Click(window_.btn_Prm_Gen);
  EXPECT_TRUE(disabledDuring);
  EXPECT_EQ(window_.Connected, 0);
  EXPECT_EQ(window_.Label_DataError->text(), "Error in Write Data! (interrupted)");
  EXPECT_TRUE(window_.LbButton3->isEnabled());
}

TEST_F(SilentAdapterTest, AnUnansweredWriteSaysSo) {
  Click(window_.Button14);
  EXPECT_EQ(window_.Label7->text(), "Error in Write Protection! (no answer for 11 s)");
  EXPECT_TRUE(window_.LbButton1->isEnabled());
}

TEST_F(SilentAdapterTest, DisconnectInsideTheCompletionWaitEndsTheRead) {
  // The disconnect clears arm_SER while Button12Click is still running, so the handler must not
  // rely on the worker once its wait returns.
  QTimer::singleShot(50, &window_, [this] { PressConnect(); });
  window_.Button12Click();
  EXPECT_EQ(window_.Label7->text(), "Error in Read Protection!");
  EXPECT_EQ(window_.Connected, 0);
  EXPECT_EQ(window_.arm_SER, nullptr);
}

class RefusingAdapterTest : public ConnectedWindow {
 protected:
  RefusingAdapterTest() : ConnectedWindow({"--refuse-write-every", "1"}) {}
};

TEST_F(RefusingAdapterTest, EveryRefusedWriteSaysSoWhereTheOperatorSeesIt) {
  struct Case {
    QPushButton* button;
    QLabel* label;
    QString text;
  };
  // Stands in for an earlier successful read, which the refusal text has to replace.
  window_.Label7->setText("00040913");
  // All four commands run on one connection, so each refusal must also leave the next button
  // enabled, or its click would do nothing.
  for (const Case& c :
       {Case{window_.btn_Prm_Gen, window_.Label_DataError, "Error in Write Data! (refused)"},
        Case{window_.Button14, window_.Label7, "Error in Write Protection! (refused)"},
        Case{window_.Button1, window_.Label9, "Error in Write MAC Address! (refused)"},
        Case{window_.Button3, window_.Label_WriteAll, "Error in Write All! (refused)"}}) {
    Click(c.button);
    EXPECT_EQ(c.label->text(), c.text);
  }
  EXPECT_TRUE(window_.Label_DataError->isVisibleTo(&window_));
}

using ServiceTest = ConnectedWindow;

TEST_F(ServiceTest, AnAcknowledgedWriteClearsAnEarlierFailureText) {
  using Case = std::pair<QPushButton*, QLabel*>;
  for (auto [button, label] : {Case{window_.btn_Prm_Gen, window_.Label_DataError},
                               Case{window_.Button14, window_.Label7},
                               Case{window_.Button1, window_.Label9},
                               Case{window_.Button3, window_.Label_WriteAll}}) {
    // Puts a failure text there first; otherwise a label that was empty from the start would pass
    // without being cleared.
    label->setText("Error in Write ...");
    Click(button);
    EXPECT_TRUE(label->text().isEmpty()) << button->objectName().toStdString();
  }
}

TEST_F(ServiceTest, ProtectionAndMacAreWrittenAndReadBack) {
  window_.Edit1->setText("0x12345678");
  window_.Edit2->setText("0x001122334455");
  ClickAndAwaitJob(window_.Button14);
  Click(window_.Button12);
  EXPECT_EQ(window_.Label7->text(), "12345678");
  ClickAndAwaitJob(window_.Button1);
  Click(window_.Button15);
  EXPECT_EQ(window_.Label9->text(), "0x 00 11 22 33 44 55");
  // The protection value takes the first four bytes, highest byte first, and the MAC address the
  // six after it. The MAC write came second, so this also shows that it left the protection bytes
  // alone.
  EXPECT_EQ(MemoryAt(devlink::kServiceAddress, 10),
            (std::vector<std::uint8_t>{0x12, 0x34, 0x56, 0x78, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55}));
}

// The number of frames the simulator has seen is compared before and after, which catches a write
// that was sent even if the window reported nothing. In the second case the protection text is
// good and the MAC text is not, so a bad MAC text stops the protection write too.
TEST_F(ServiceTest, ConversionErrorsWriteNothing) {
  const auto framesBefore = sim_.Frames().size();
  struct Case {
    QString protection, mac;
    QPushButton* button;
  };
  // What Read MAC Address shows holds spaces; a space inside digits; too many digits.
  for (const Case& c : {Case{"0x1", "0x 00 11 22 33 44 55", window_.Button1},
                        Case{"0x12345678", "0x0011 22334455", window_.Button14},
                        Case{"0x123456789", "0x1", window_.Button3},
                        Case{"", "0x1", window_.Button14}}) {
    window_.Edit1->setText(c.protection);
    window_.Edit2->setText(c.mac);
    Click(c.button);
    EXPECT_TRUE(window_.LbButton1->isEnabled()) << "a job started for " << c.mac.toStdString();
  }
  EXPECT_EQ(sim_.Frames().size(), framesBefore);
}

TEST_F(ServiceTest, WriteAllWithTheStartTextsSendsTenZeroBytesInOneFrame) {
  ClickAndAwaitJob(window_.Button3);
  const auto frames = sim_.Frames();
  // back() on an empty list is undefined, so the test has to stop here if nothing was sent.
  ASSERT_FALSE(frames.empty());
  // The twenty zero characters are ten bytes in hex, four of protection and six of MAC address.
  // Finding them together in the last frame shows that they were not split over two writes.
  EXPECT_EQ(frames.back(), "0003F0000B000A" + std::string(20, '0') + "00");
}

}  // namespace
