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

#include "base/utf8_path.h"
#include "link/arm_usb.h"
#include "tests/case_name.h"
#include "tests/test_files.h"
#include "tests/ui/ui_test_support.h"
#include "tests/ui/window_on_simulator.h"

namespace {

namespace fs = std::filesystem;
using testing_support::PrintTo;
using ui_testing::MainWindowOnSimulator;

// What the adapter's image area holds once the update has ended.
enum class Memory { image, untouched, unchecked };

struct UpdateCase {
  const char* name;
  std::vector<std::string> simArguments;
  std::size_t imageSize;
  int disconnectAtMs;         // the operator presses Disconnect then; 0: never
  const char* finalText;      // the update's status at its end
  const char* connectionText; // the connection's status once the window has settled
  Memory memory;
};

class WindowUpdate : public MainWindowOnSimulator, public testing::WithParamInterface<UpdateCase> {
 protected:
  WindowUpdate()
      : MainWindowOnSimulator(GetParam().simArguments),
        master_(base::Utf8Path(QCoreApplication::applicationDirPath().toStdString()) / "master") {
    fs::create_directories(master_);
    std::ofstream(master_ / "Sim40913.sim", std::ios::binary)
        .write(reinterpret_cast<const char*>(image_.data()),
               static_cast<std::streamsize>(image_.size()));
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
  const std::vector<std::uint8_t> image_ = testing_support::Pattern(GetParam().imageSize);
  bool sawWrite_ = false;
  bool enabledDuring_ = true;
};

TEST_P(WindowUpdate, EndsAsTheAdapterAllows) {
  const UpdateCase& c = GetParam();
  if (c.disconnectAtMs > 0) {
    QTimer::singleShot(c.disconnectAtMs, &window_, [this] { PressConnect(); });
  }
  Update();
  EXPECT_EQ(window_.Label22->text(), c.finalText);
  ASSERT_TRUE(ui_testing::ProcessEventsUntil(
      [&] { return window_.Label1->text() == c.connectionText; }))
      << window_.Label1->text().toStdString();
  EXPECT_FALSE(ReadBackLeft());
  if (sawWrite_) {
    EXPECT_FALSE(enabledDuring_) << "commands open during the write";
  }

  const bool done = std::string(c.finalText) == "Update Done";
  EXPECT_EQ(window_.GPB->value() == 100, done);
  if (window_.Connected == 1) {
    EXPECT_TRUE(window_.LbButton2->isEnabled());
  } else {
    EXPECT_EQ(window_.New->text(), "Connect");
    EXPECT_TRUE(window_.LbButton3->isEnabled());
  }

  ASSERT_EQ(sim_.Stop(), 0);
  const auto memory = sim_.Memory();
  const auto area = memory.begin() + devlink::kImageStart;
  if (c.memory == Memory::image) {
    EXPECT_TRUE(sawWrite_);
    EXPECT_TRUE(std::equal(image_.begin(), image_.end(), area));
    // However the adapter words its answers, each block is written once.
    const auto frames = sim_.Frames();
    EXPECT_EQ(std::count_if(frames.begin(), frames.end(),
                            [](const std::string& f) { return f.substr(8, 2) == "02"; }),
              (image_.size() + devlink::kBlockSize - 1) / devlink::kBlockSize);
  } else if (c.memory == Memory::untouched) {
    EXPECT_TRUE(std::all_of(area, area + static_cast<std::ptrdiff_t>(image_.size()),
                            [](std::uint8_t b) { return b == 0xFF; }));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowUpdate,
    testing::Values(
        UpdateCase{
            "Clean", {"--flash-ms", "3"}, 40000, 0, "Update Done", "Initialized", Memory::image},
        // An adapter that words its answers as it likes, behind a USB bridge.
        UpdateCase{"RandomlyWorded",
                   {"--random-forms", "8", "--usb-packets", "16"},
                   20000,
                   0,
                   "Update Done",
                   "Initialized",
                   Memory::image},
        UpdateCase{"DisconnectDuringTheWrite",
                   {"--flash-ms", "5"},
                   devlink::kImageSize,
                   1500,
                   "Error in Write Firmware",
                   "----",
                   Memory::unchecked},
        // The window is left ready to connect again.
        UpdateCase{"LineLost",
                   {"--unplug-after-writes", "20"},
                   20000,
                   0,
                   "Error in Write Firmware",
                   "Connection lost",
                   Memory::unchecked},
        // A failed protection read is not blamed on the adapter, and nothing is
        // written.
        UpdateCase{"ProtectionUnreadable",
                   {"--corrupt-read-every", "1"},
                   1000,
                   0,
                   "Error in Read Protection!",
                   "Initialized",
                   Memory::untouched}),
    testing_support::CaseName());

}  // namespace
