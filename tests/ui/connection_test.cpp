// The main window against adapter-sim over a pseudo-terminal: connect,
// disconnect, a port that does not exist, close while connected, and the
// release of a port that an earlier attempt opened late.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <QComboBox>
#include <QLabel>
#include <QTest>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "link/arm_usb.h"
#include "tests/sim_process.h"
#include "tests/ui/ui_test_support.h"
#include "tests/ui/window_on_simulator.h"
#include "ui/lb_button.h"
#include "ui/unit1.h"

namespace {

using ui::TFUpdate;
using ui_testing::MainWindowOnSimulator;

TEST_F(MainWindowOnSimulator, ConnectsAndDisconnects) {
  ASSERT_EQ(window_.CB_ComPort->currentText(), QString::fromStdString(sim_.PtyPath()));
  PressConnect();
  ExpectConnected();

  window_.Label1->setText("");
  window_.Button7Click();
  EXPECT_EQ(window_.Label1->text(), "Initialized");

  PressConnect();
  EXPECT_EQ(window_.Label1->text(), "----");
  EXPECT_EQ(window_.New->text(), "Connect");
  EXPECT_EQ(window_.Connected, 0);
  EXPECT_EQ(window_.FInitStarted, 0);
  EXPECT_EQ(window_.arm_SER, nullptr);
  EXPECT_FALSE(window_.LbButton2->isEnabled());
  EXPECT_FALSE(window_.btn_Prm_Gen->isEnabled());
  EXPECT_FALSE(window_.LbButton1->isEnabled());
  EXPECT_TRUE(window_.LbButton3->isEnabled());
  EXPECT_TRUE(PortIsFree(sim_.PtyPath())) << "the disconnect released the port";

  PressConnect();
  ExpectConnected();
}

TEST_F(MainWindowOnSimulator, MissingPortFailsThenAGoodNameConnects) {
  window_.CB_ComPort->setEditText("ttySW40913-missing");
  PressConnect();
  EXPECT_EQ(window_.Label1->text(), "Error in init");
  EXPECT_EQ(window_.Connected, 0);
  EXPECT_EQ(window_.FInitStarted, 1);
  EXPECT_EQ(window_.New->text(), "Init");
  // Beside the bare text: the doctor's finding, with what to do; Windows
  // has no doctor, and says why the open failed.
#ifdef _WIN32
  EXPECT_EQ(window_.Label_InitReason->toolTip(), "There is no such port.");
#else
  EXPECT_EQ(window_.Label_InitReason->toolTip(),
            "there is no port /dev/ttySW40913-missing; plug the adapter in; 'sw40913-cli ports' "
            "lists the serial ports present");
#endif
  EXPECT_TRUE(window_.Label_InitReason->isVisibleTo(&window_));
  EXPECT_EQ(window_.Label1->toolTip(), window_.Label_InitReason->toolTip());
  EXPECT_NE(window_.arm_SER, nullptr);
  EXPECT_FALSE(window_.LbButton2->isEnabled());
  EXPECT_FALSE(window_.btn_Prm_Gen->isEnabled());
  EXPECT_FALSE(window_.LbButton1->isEnabled());
  EXPECT_TRUE(window_.LbButton3->isEnabled());

  window_.Label1->setText("");
  window_.Button7Click();
  EXPECT_EQ(window_.Label1->text(), "Error in init");

  window_.CB_ComPort->setEditText(QString::fromStdString(sim_.PtyPath()));
  PressConnect();
  ExpectConnected();
  EXPECT_TRUE(window_.Label_InitReason->text().isEmpty());
}

TEST_F(MainWindowOnSimulator, CloseWhileConnectedStopsTheWorker) {
  PressConnect();
  ASSERT_EQ(window_.Connected, 1);

  EXPECT_TRUE(window_.close());
  EXPECT_FALSE(window_.isVisible());
  ASSERT_NE(window_.arm_SER, nullptr);
  EXPECT_TRUE(window_.arm_SER->ThreadEnded());
  EXPECT_TRUE(PortIsFree(sim_.PtyPath()));
  // The close leaves the state as it found it.
  EXPECT_EQ(window_.Label1->text(), "Initialized");
  EXPECT_EQ(window_.Connected, 1);
}

#ifndef _WIN32
// An operator types a name without a "/": it stands for a port under /dev,
// where adapter-sim links its pseudo-terminal for this test.
TEST(MainWindowTypedName, IsLookedUpUnderDev) {
  if (::access("/dev", W_OK) != 0) GTEST_SKIP() << "needs a link under /dev";
  const std::string name = "ttySW40913-" + std::to_string(::getpid());
  sim::SimProcess sim(ADAPTER_SIM, {"--link", "/dev/" + name});
  TFUpdate window([] { return std::vector<std::string>{"ttyS0"}; });
  window.CB_ComPort->setEditText(QString::fromStdString(name));
  window.Button2Click();
  EXPECT_EQ(window.Label1->text(), "Initialized");
}
#endif  // Windows has no /dev; its port names are looked up by the system.

// The first worker opens its port only after the window has given up on it.
class MainWindowWithLateOpen : public MainWindowOnSimulator {
 protected:
  MainWindowWithLateOpen()
      : MainWindowOnSimulator({}, devlink::Tarm_SER::Setup{[this] {
                                                              if (!delayed_.exchange(true)) {
                                                                std::this_thread::sleep_for(
                                                                    std::chrono::milliseconds(900));
                                                              }
                                                              return devlink::MakeSystemPort();
                                                            },
                                                            std::chrono::milliseconds(200),
                                                            {}, {}}) {}
  std::atomic<bool> delayed_{false};
};

TEST_F(MainWindowWithLateOpen, NextAttemptReleasesTheLateWorkersPort) {
  PressConnect();
  ASSERT_EQ(window_.Label1->text(), "Error in init");
  // The failed attempt's worker goes on and takes the port.
  ASSERT_TRUE(ui_testing::ProcessEventsUntil([&] { return window_.arm_SER->PortOpen(); }));
  window_.Button7Click();
  EXPECT_EQ(window_.Label1->text(), "Initialized");

  PressConnect();
  ExpectConnected();
}

}  // namespace
