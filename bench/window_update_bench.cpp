// Measures a full firmware update clicked in the window (write, read-back
// and comparison of a 0x20000-byte image) against adapter-sim pacing its
// line at 115200 baud 8N1, on Qt's offscreen platform. The same source
// builds for Linux and for Windows, where it runs under Wine against the
// Linux adapter-sim on COM8: the two wall times compare the windows.
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "link/arm_usb.h"
#include "tests/sim_process.h"
#include "ui/unit1.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

}  // namespace

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  // The window takes its image from the master folder beside the program.
  const fs::path master = fs::path(QCoreApplication::applicationDirPath().toStdString()) / "master";
  fs::create_directories(master);
  std::vector<char> image(devlink::kImageSize);
  std::mt19937 random(40913);
  for (char& byte : image) byte = static_cast<char>(random());
  std::ofstream(master / "Sim40913.sim", std::ios::binary)
      .write(image.data(), static_cast<std::streamsize>(image.size()));

  sim::SimProcess sim(ADAPTER_SIM, {"--pace"});
  ui::TFUpdate window([&] { return std::vector<std::string>{sim.PtyPath()}; });
  window.show();
  window.Button2Click();
  if (window.Label1->text() != "Initialized") {
    std::fprintf(stderr, "not connected: %s\n", qPrintable(window.Label1->text()));
    return 1;
  }
  window.CB_Read->setChecked(true);

  const auto start = Clock::now();
  window.Button6Click();  // returns when the update has ended
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const QString outcome = window.Label22->text();
  window.Button2Click();

  sim.Stop();
  const std::vector<std::uint8_t> memory = sim.Memory();
  const bool written =
      memory.size() >= devlink::kImageStart + image.size() &&
      std::equal(image.begin(), image.end(), memory.begin() + devlink::kImageStart,
                 [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
  fs::remove_all(master);

  std::printf("full update in the window: %.2f s, \"%s\", image %s\n", seconds, qPrintable(outcome),
              written ? "in the adapter" : "NOT in the adapter");
  return outcome == "Update Done" && written ? 0 : 1;
}
