// The main window listing one simulated adapter's pseudo-terminal.
#pragma once

#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>
#include <chrono>
#include <string>
#include <vector>

#include "link/arm_usb.h"
#include "tests/sim_process.h"
#include "tests/ui/ui_test_support.h"
#include "ui/lb_button.h"
#include "ui/unit1.h"

namespace ui_testing {

using ui::TFUpdate;

// The simulator is declared before the window on purpose: it exists before the window's
// constructor is given the port lister that reads its path, and it is destroyed after the window,
// so the lister never refers to a dead object.
class MainWindowOnSimulator : public testing::Test {
 protected:
  explicit MainWindowOnSimulator(std::vector<std::string> simArguments = {},
                                 devlink::Tarm_SER::Setup setup = {})
      : sim_(ADAPTER_SIM, simArguments),
        window_([this] { return std::vector<std::string>{sim_.PtyPath()}; }, std::move(setup)) {
    window_.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window_));
  }

  // One button serves both ways, so a press while connected disconnects.
  void PressConnect() { QTest::mouseClick(window_.New, Qt::LeftButton); }

  // Looks at the window as it is now, without waiting. The ASSERT leaves only this method: a null
  // worker skips the last check, and the calling test goes on.
  void ExpectConnected() {
    EXPECT_EQ(window_.Label1->text(), "Initialized");
    EXPECT_EQ(window_.Connected, 1);
    EXPECT_EQ(window_.FInitStarted, 1);
    EXPECT_EQ(window_.New->text(), "Disconnect");
    EXPECT_TRUE(window_.LbButton2->isEnabled());
    EXPECT_TRUE(window_.btn_Prm_Gen->isEnabled());
    EXPECT_TRUE(window_.LbButton1->isEnabled());
    EXPECT_FALSE(window_.LbButton3->isEnabled());
    ASSERT_NE(window_.arm_SER, nullptr);
    EXPECT_EQ(window_.arm_SER->PortOpen(), true);
  }

  // Whether a worker of its own can open `port` now, i.e. no one holds it.
  static bool PortIsFree(const std::string& port) {
    devlink::Tarm_SER probe(devlink::Tarm_SER::Setup{devlink::MakeSystemPort,
                                                     std::chrono::milliseconds(0), {}, {}});
    probe.FPortName = port;
    probe.Resume();
    // Its open has run once LastOpenStatus is no longer pending.
    ui_testing::ProcessEventsUntil(
        [&] { return probe.LastOpenStatus() != devlink::OpenStatus::pending; });
    // Read before Stop(), while the probe still holds whatever it opened; Stop() then gives the
    // port back for the caller's next step.
    const bool free = probe.PortOpen();
    probe.Stop();
    return free;
  }

  sim::SimProcess sim_;
  TFUpdate window_;
};

}  // namespace ui_testing
