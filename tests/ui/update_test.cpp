// The firmware update clicked in the window, against adapter-sim over a
// pseudo-terminal. The image lives in master/ beside this test program, so
// these cases run one at a time.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QProgressBar>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "link/arm_usb.h"
#include "tests/ui/ui_test_support.h"
#include "tests/ui/window_on_simulator.h"

namespace {

namespace fs = std::filesystem;
using ui_testing::MainWindowOnSimulator;

class WindowUpdate : public MainWindowOnSimulator {
 protected:
  explicit WindowUpdate(std::vector<std::string> simArguments, std::size_t imageSize)
      : MainWindowOnSimulator(std::move(simArguments)),
        master_(fs::path(QCoreApplication::applicationDirPath().toStdString()) / "master") {
    fs::create_directories(master_);
    image_.resize(imageSize);
    for (std::size_t i = 0; i < imageSize; ++i) image_[i] = static_cast<char>(i * 17 + (i >> 9));
    std::ofstream(master_ / "Sim40913.sim", std::ios::binary)
        .write(image_.data(), static_cast<std::streamsize>(image_.size()));
    PressConnect();
    ExpectConnected();
  }
  ~WindowUpdate() override { fs::remove_all(master_); }

  // Clicks "Update Firmware"; the handler returns when the update has ended.
  // Meanwhile the commands are looked at once the write is under way.
  void Update() {
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &window_, [this] {
      if (sawWrite_ || window_.Label22->text() != "Write Firmware") return;
      sawWrite_ = true;
      enabledDuring_ = window_.LbButton2->isEnabled() || window_.btn_Prm_Gen->isEnabled() ||
                       window_.LbButton1->isEnabled();
    });
    watch.start(20);
    QTest::mouseClick(window_.LbButton2, Qt::LeftButton);
  }

  bool ReadBackLeft() const {
    for (const auto& entry : fs::directory_iterator(master_)) {
      if (entry.path().extension() == ".b79") return true;
    }
    return false;
  }

  fs::path master_;
  std::vector<char> image_;
  bool sawWrite_ = false;
  bool enabledDuring_ = true;
};

class CleanUpdate : public WindowUpdate {
 protected:
  CleanUpdate() : WindowUpdate({"--flash-ms", "3"}, 40000) {}
};

TEST_F(CleanUpdate, WritesReadsBackAndSaysUpdateDone) {
  Update();
  EXPECT_EQ(window_.Label22->text(), "Update Done");
  EXPECT_EQ(window_.GPB->value(), 100);
  EXPECT_TRUE(sawWrite_);
  EXPECT_FALSE(enabledDuring_);
  EXPECT_TRUE(window_.LbButton2->isEnabled());
  EXPECT_FALSE(ReadBackLeft());
  ASSERT_EQ(sim_.Stop(), 0);
  const auto memory = sim_.Memory();
  EXPECT_TRUE(std::equal(image_.begin(), image_.end(), memory.begin() + devlink::kImageStart,
                         [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));
}

// An adapter that words its answers as it likes, behind a USB bridge.
class RandomlyWordedUpdate : public WindowUpdate {
 protected:
  RandomlyWordedUpdate() : WindowUpdate({"--random-forms", "8", "--usb-packets", "16"}, 20000) {}
};

TEST_F(RandomlyWordedUpdate, WritesEachBlockOnceAndSaysUpdateDone) {
  Update();
  EXPECT_EQ(window_.Label22->text(), "Update Done");
  ASSERT_EQ(sim_.Stop(), 0);
  const auto frames = sim_.Frames();
  EXPECT_EQ(std::count_if(frames.begin(), frames.end(),
                          [](const std::string& f) { return f.substr(8, 2) == "02"; }),
            (20000 + devlink::kBlockSize - 1) / devlink::kBlockSize);
}

class InterruptedUpdate : public WindowUpdate {
 protected:
  InterruptedUpdate() : WindowUpdate({"--flash-ms", "5"}, devlink::kImageSize) {}
};

TEST_F(InterruptedUpdate, DisconnectDuringTheWriteEndsItWithAnError) {
  QTimer::singleShot(1500, &window_, [this] { PressConnect(); });
  Update();
  EXPECT_EQ(window_.Label22->text(), "Error in Write Firmware");
  EXPECT_EQ(window_.Connected, 0);
  EXPECT_EQ(window_.Label1->text(), "----");
  EXPECT_FALSE(ReadBackLeft());
}

class UnpluggedUpdate : public WindowUpdate {
 protected:
  UnpluggedUpdate() : WindowUpdate({"--unplug-after-writes", "20"}, 20000) {}
};

TEST_F(UnpluggedUpdate, LostLineEndsItAndLeavesTheWindowReadyToConnect) {
  Update();
  EXPECT_EQ(window_.Label22->text(), "Error in Write Firmware");
  ASSERT_TRUE(ui_testing::ProcessEventsUntil([&] { return window_.Connected == 0; }));
  EXPECT_EQ(window_.Label1->text(), "Connection lost");
  EXPECT_EQ(window_.New->text(), "Connect");
  EXPECT_TRUE(window_.LbButton3->isEnabled());
}

class UnreadableIdentityUpdate : public WindowUpdate {
 protected:
  UnreadableIdentityUpdate() : WindowUpdate({"--corrupt-read-every", "1"}, 1000) {}
};

TEST_F(UnreadableIdentityUpdate, AFailedProtectionReadIsNotBlamedOnTheAdapter) {
  Update();
  EXPECT_EQ(window_.Label22->text(), "Error in Read Protection!");
  ASSERT_EQ(sim_.Stop(), 0);
  const auto memory = sim_.Memory();
  EXPECT_TRUE(std::all_of(memory.begin() + devlink::kImageStart,
                          memory.begin() + devlink::kImageStart + 1000,
                          [](std::uint8_t b) { return b == 0xFF; }));
}

}  // namespace
