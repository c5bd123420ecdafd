// sw40913-cli in a QEMU guest against Linux's own FTDI driver (ftdi_sio):
// each adapter is QEMU's usb-serial on a simulated adapter's
// pseudo-terminal here on the host, plugged and pulled over QMP. What a
// pseudo-terminal cannot show: the USB ids and serial number from the real
// sysfs, the driver's latency timer, the requests the driver sends the
// FT232 for our line settings, tty names that come and go and are reused,
// the hang-up of a pulled device, and the real udev with the package's rule.
// One guest serves every case: its boot costs the most.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "link/arm_usb.h"
#include "station/mac_pool.h"
#include "tests/cli_process.h"
#include "tests/guest_vm.h"
#include "tests/json_reader.h"
#include "tests/sim_process.h"
#include "tests/test_files.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::CliRun;
using testing_support::GuestVm;
using testing_support::JsonValue;
using testing_support::kFirstMac;

// The one guest of the program, booted by the first case that needs it. A
// boot that failed fails every case with its reason, and is not tried again.
GuestVm& Vm() {
  static std::unique_ptr<GuestVm> vm;
  static std::string failure;
  if (!vm && failure.empty()) {
    try {
      vm = std::make_unique<GuestVm>();
      std::cout << "guest booted in " << vm->BootTime().count() << " ms\n";
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (!vm) throw std::runtime_error("the guest did not boot: " + failure);
  return *vm;
}

std::string Cli() { return SW40913_CLI; }

std::vector<JsonValue> JsonLines(const std::string& text) {
  std::vector<JsonValue> values;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (auto value = testing_support::ParseJson(line)) values.push_back(std::move(*value));
  }
  return values;
}

std::string Text(const JsonValue& object, const char* key) {
  return object.value(key, std::string());
}

// A simulated adapter on the host and QEMU's usb-serial on its
// pseudo-terminal, plugged at construction and pulled at the end. Behind
// the hub: QEMU 7.2's xHCI segfaulted (twice in 16 runs) when a device on
// one of its own ports was pulled in the middle of a transfer, never
// behind the hub.
class Adapter {
 public:
  Adapter(const std::string& serial, const std::string& usbPort,
          std::vector<std::string> options = {}, fs::path pcap = {})
      : sim_(ADAPTER_SIM, options),
        device_{"d" + serial, sim_.PtyPath(), serial, usbPort, std::move(pcap)} {
    Plug();
  }
  ~Adapter() {
    try {
      Pull();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  // Plugs the device in and waits for its tty.
  void Plug() {
    Vm().Plug(device_);
    plugged_ = true;
    tty_ = Vm().TtyOf(device_.serial);
    if (tty_.empty()) throw std::runtime_error("no tty appeared for " + device_.serial);
  }
  // Pulls the device and waits until the guest has let its tty go, so the
  // next adapter's name is the kernel's choice among free ones alone. The
  // simulated adapter keeps its memory.
  void Pull() {
    if (!plugged_) return;
    plugged_ = false;
    Vm().Pull(device_.id);
    if (!Vm().Released(tty_)) throw std::runtime_error("the guest still holds " + tty_);
  }
  const std::string& Serial() const { return device_.serial; }
  // The guest's name of its tty (ttyUSB0), while plugged.
  const std::string& Tty() const { return tty_; }
  sim::SimProcess& Sim() { return sim_; }

 private:
  sim::SimProcess sim_;
  testing_support::UsbSerial device_;
  bool plugged_ = false;
  std::string tty_;
};

// The image the cases write: eight blocks, few bytes for the emulated line.
fs::path WriteImage(const std::string& name, std::size_t size = 1000) {
  const fs::path image = Vm().Share() / name;
  const std::vector<std::uint8_t> bytes = testing_support::Pattern(size);
  std::ofstream(image, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return image;
}

// --- The command line through ftdi_sio ------------------------------------

class GuestCli : public ::testing::Test {};

// The ids and serial number are the kernel's reading of the device, not a
// pseudo-terminal's blanks.
TEST_F(GuestCli, PortsListsTheAdapterWithItsUsbIdsAndSerialNumber) {
  Adapter adapter("FT0A2B11", "1.1");
  const std::string tty = adapter.Tty();
  const CliRun ports = Vm().Run(Cli() + " ports");
  ASSERT_EQ(ports.code, 0) << ports.err;
  EXPECT_NE(ports.out.find(tty + "  0403:6001  QEMU  QEMU USB SERIAL  serial FT0A2B11"),
            std::string::npos)
      << ports.out;

  const CliRun json = Vm().Run(Cli() + " --json ports");
  ASSERT_EQ(json.code, 0) << json.err;
  const auto value = testing_support::ParseJson(json.out);
  ASSERT_TRUE(value) << json.out;
  bool found = false;
  for (const JsonValue& port : value->at("ports")) {
    if (Text(port, "name") != tty) continue;
    found = true;
    EXPECT_EQ(Text(port, "serialNumber"), "FT0A2B11") << port.dump();
  }
  EXPECT_TRUE(found) << json.out;
}

// The driver keeps the FT232's latency timer (16 ms on a real one; set so
// here, QEMU's model reads 0): our low-latency request must bring it to
// 1 ms, or every reply's last short packet waits that long.
TEST_F(GuestCli, DoctorNamesTheDriverAndTheOpenSetsTheLatencyTimerTo1Ms) {
  Adapter adapter("FT0A2B12", "1.2");
  const std::string tty = adapter.Tty();
  const std::string timer = "/sys/bus/usb-serial/devices/" + tty + "/latency_timer";
  const fs::path image = WriteImage("doctor.sim");
  const CliRun run =
      Vm().Run("echo 16 >" + timer + " && cat " + timer + " && " + Cli() + " doctor --port " + tty +
               " --image " + image.string() + " && cat " + timer);
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(run.out.substr(0, 3), "16\n") << run.out;
  EXPECT_NE(run.out.find("USB 0403:6001 (QEMU USB SERIAL), kernel driver ftdi_sio"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("boot-loader: the boot loader answered on /dev/" + tty), std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.substr(run.out.size() - 2), "1\n") << run.out;
}

// The whole update, the settings and the service parameters over the real
// driver; the simulated adapter's memory is the judge.
TEST_F(GuestCli, UpdateSettingsAndServiceParametersReachTheAdapter) {
  Adapter adapter("FT0A2B13", "1.3");
  const std::string tty = adapter.Tty();
  const fs::path image = WriteImage("update.sim");
  const std::string port = Cli() + " --port " + tty;
  const CliRun update = Vm().Run(port + " update --image " + image.string());
  ASSERT_EQ(update.code, 0) << update.out << update.err;
  EXPECT_NE(update.out.find("Update Done"), std::string::npos) << update.out;

  const CliRun settings =
      Vm().Run(port +
               " settings write --usb-baud 19200 --usb-parity EVEN --mbus-baud 2400 "
               "--mbus-parity ODD && " +
               port + " settings read");
  ASSERT_EQ(settings.code, 0) << settings.out << settings.err;
  EXPECT_NE(settings.out.find("USB baud rate: 19200\nUSB parity: EVEN\nM-Bus "
                              "baud rate: 2400\nM-Bus parity: ODD"),
            std::string::npos)
      << settings.out;

  const CliRun service = Vm().Run(port + " write-all 0x00040913 0x001122334455 && " + port +
                                  " protection read && " + port + " mac read");
  ASSERT_EQ(service.code, 0) << service.out << service.err;
  EXPECT_NE(service.out.find("Protection: 00040913"), std::string::npos) << service.out;
  EXPECT_NE(service.out.find("MAC address: 0x 00 11 22 33 44 55"), std::string::npos)
      << service.out;

  adapter.Pull();
  adapter.Sim().Stop();
  const std::vector<std::uint8_t> memory = adapter.Sim().Memory();
  const std::vector<std::uint8_t> written = testing_support::Pattern(1000);
  ASSERT_GE(memory.size(), devlink::kImageStart + written.size());
  EXPECT_TRUE(std::equal(written.begin(), written.end(), memory.begin() + devlink::kImageStart));
}

// --- The line as the device sees it ----------------------------------------

// A control request to the device, as usbmon recorded its submission.
struct ControlRequest {
  std::uint8_t requestType = 0, request = 0;
  std::uint16_t value = 0, index = 0;
};

std::uint32_t Le(const std::string& bytes, std::size_t at, int size) {
  std::uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i)
    value = (value << 8) | static_cast<std::uint8_t>(bytes.at(at + i));
  return value;
}

// The control requests of a pcap file in usbmon's format (link type 220:
// 64-byte headers, the setup packet at 40).
std::vector<ControlRequest> ControlRequests(const fs::path& pcap) {
  std::ifstream in(pcap, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  constexpr std::size_t kFileHeader = 24, kRecordHeader = 16, kUsbHeader = 64;
  if (bytes.size() < kFileHeader || Le(bytes, 0, 4) != 0xa1b2c3d4 || Le(bytes, 20, 4) != 220) {
    throw std::runtime_error(pcap.string() + " is no usbmon pcap");
  }
  std::vector<ControlRequest> requests;
  for (std::size_t at = kFileHeader; at + kRecordHeader <= bytes.size();) {
    const std::size_t length = Le(bytes, at + 8, 4);
    const std::size_t packet = at + kRecordHeader;
    at = packet + length;
    if (length < kUsbHeader || at > bytes.size()) break;
    const bool submission = bytes[packet + 8] == 'S';
    const bool control = bytes[packet + 9] == 2;
    const bool setup = bytes[packet + 14] == 0;  // usbmon's flag: 0 when the setup packet is there
    if (!submission || !control || !setup) continue;
    requests.push_back({static_cast<std::uint8_t>(bytes[packet + 40]),
                        static_cast<std::uint8_t>(bytes[packet + 41]),
                        static_cast<std::uint16_t>(Le(bytes, packet + 42, 2)),
                        static_cast<std::uint16_t>(Le(bytes, packet + 44, 2))});
  }
  return requests;
}

// FTDI's vendor requests (bRequest) and what the protocol's line needs.
enum FtdiRequest : std::uint8_t {
  kModemCtrl = 1,
  kSetFlowCtrl = 2,
  kSetBaudRate = 3,
  kSetData = 4
};
constexpr std::uint8_t kVendorOut = 0x40;
constexpr std::uint16_t kBaud115200 = 0x001a;  // 3 MHz / 115200: divisor 26
constexpr std::uint16_t k8N1 = 0x0008;
constexpr std::uint16_t kDtrOn = 0x0101, kRtsOff = 0x0200;

// The driver's last word on each line setting before the tool's first
// frame: 115200 baud, 8N1, no flow control, RTS off and DTR on, so the
// boot loader answers.
TEST(GuestWire, TheDriverSetsTheProtocolsLineFor115200Baud8N1AndRaisesDtr) {
  const fs::path pcap = Vm().Share() / "boot-check.pcap";
  {
    Adapter adapter("FT0A2B14", "1.4", {}, pcap);
    const std::string tty = adapter.Tty();
    const CliRun run = Vm().Run(Cli() + " --port " + tty + " boot-check");
    ASSERT_EQ(run.code, 0) << run.out << run.err;
  }  // pulled: QEMU closes the capture
  std::vector<ControlRequest> requests = ControlRequests(pcap);
  // The session's own settings: up to the last DTR request of the open.
  const auto vendor = [](const ControlRequest& r) { return r.requestType == kVendorOut; };
  requests.erase(std::remove_if(requests.begin(), requests.end(), std::not_fn(vendor)),
                 requests.end());
  const auto dtr = std::find_if(requests.rbegin(), requests.rend(), [](const ControlRequest& r) {
    return r.request == kModemCtrl && r.value == kDtrOn;
  });
  ASSERT_NE(dtr, requests.rend()) << "DTR was never raised";
  std::map<std::uint8_t, ControlRequest> last;
  for (auto it = requests.begin(); it != dtr.base(); ++it) {
    if (it->request == kModemCtrl && (it->value & 0x0100))
      continue;  // DTR's own line, judged above
    last[it->request] = *it;
  }
  EXPECT_EQ(last[kSetBaudRate].value, kBaud115200);
  EXPECT_EQ(last[kSetData].value, k8N1);
  EXPECT_EQ(last[kSetFlowCtrl].value, 0);
  EXPECT_EQ(last[kSetFlowCtrl].index >> 8, 0) << "a flow control is on";
  EXPECT_EQ(last[kModemCtrl].value, kRtsOff);
}

// --- The station on ttyUSB names that come, go and come back --------------

// A station in the guest, its --json events and its journal on the share.
class GuestStation : public ::testing::Test {
 protected:
  GuestStation()
      : dir_(Vm().Share() / ::testing::UnitTest::GetInstance()->current_test_info()->name()) {
    fs::remove_all(dir_);  // a repeated case (--gtest_repeat) starts afresh
    fs::create_directories(dir_);
    image_ = WriteImage(dir_.filename().string() + ".sim");
    std::ofstream(dir_ / "pool") << "next " << station::MacNumberText(kFirstMac)
                                 << "\nlast 0x0011223300FF\n";
  }
  // A case that failed half-way leaves no station to take the next case's
  // adapters.
  ~GuestStation() override {
    if (name_.empty()) return;
    try {
      if (Vm().Ended(name_, 0ms)) return;
      Vm().Run("kill -KILL $(cat " + (dir_ / "pid").string() + ")");
      Vm().Wait(name_, 60s);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }

  // Starts `program`'s station with `options` and waits until it is ready.
  void Start(const std::string& program, const std::string& options = {}) {
    name_ = Vm().Start(
        "echo $$ >" + (dir_ / "pid").string() + "\nexec " + program + " --json station --image " +
        image_.string() + " --retries 3 --protection 0x00040913 --mac-pool " +
        (dir_ / "pool").string() + " --journal " + Journal().string() + " " + options);
    WaitFor([](const CliRun& run) { return run.err.find("Station ready") != std::string::npos; },
            "the station to be ready");
  }

  // Waits for `done` to hold of the station's output so far; throws when
  // the station ended or `bound` passed first.
  void WaitFor(const std::function<bool(const CliRun&)>& done, const std::string& what,
               std::chrono::seconds bound = 240s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      const bool ended = Vm().Ended(name_, 50ms);
      const CliRun run = Vm().Output(name_);
      if (done(run)) return;
      if (ended || std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("waited in vain for " + what + "; the station wrote:\n" + run.out +
                                 run.err);
      }
    }
  }

  // The station's finished adapters of USB serial number `serial`.
  std::vector<JsonValue> DoneOf(const std::string& serial) const {
    std::vector<JsonValue> done;
    for (JsonValue& event : JsonLines(Vm().Output(name_).out)) {
      if (Text(event, "event") == "done" && Text(event, "usbSerial") == serial)
        done.push_back(std::move(event));
    }
    return done;
  }
  void WaitForDone(const std::string& serial, std::size_t count) {
    WaitFor([&](const CliRun&) { return DoneOf(serial).size() >= count; },
            std::to_string(count) + " done of " + serial);
  }
  // Waits until the station shows `stage` on `tty`.
  void WaitForStage(const std::string& tty, const std::string& stage) {
    WaitFor(
        [&](const CliRun& run) {
          for (const JsonValue& event : JsonLines(run.out)) {
            if (Text(event, "port") == "/dev/" + tty && Text(event, "stage") == stage) return true;
          }
          return false;
        },
        stage + " on " + tty);
  }

  // Ends the station with Ctrl-C's signal; its exit status.
  CliRun Stop() {
    Vm().Run("kill -INT $(cat " + (dir_ / "pid").string() + ")");
    return Vm().Wait(name_, 60s);
  }

  fs::path Journal() const { return dir_ / "journal"; }
  std::vector<JsonValue> JournalLines() const {
    std::ifstream in(Journal());
    return JsonLines({std::istreambuf_iterator<char>(in), {}});
  }

  fs::path dir_;
  fs::path image_;
  std::string name_;
};

// Eight adapters behind one hub at once, as on a line's bench: each passes,
// each with a MAC of its own and its own USB serial number in its record.
TEST_F(GuestStation, EightAdaptersThroughAHubEachPassWithAMacOfTheirOwn) {
  Start(Cli());
  std::vector<std::unique_ptr<Adapter>> adapters;
  for (int i = 1; i <= 8; ++i) {
    adapters.push_back(
        std::make_unique<Adapter>("FTHUB00" + std::to_string(i), "1." + std::to_string(i)));
  }
  std::set<std::string> macs;
  for (const auto& adapter : adapters) {
    WaitForDone(adapter->Serial(), 1);
    const JsonValue record = DoneOf(adapter->Serial()).at(0);
    EXPECT_EQ(Text(record, "status"), "Update Done") << record.dump();
    EXPECT_EQ(Text(record, "macRead"), Text(record, "macWritten")) << record.dump();
    macs.insert(Text(record, "macWritten"));
  }
  EXPECT_EQ(macs.size(), 8u);
  adapters.clear();
  const CliRun end = Stop();
  EXPECT_EQ(end.code, 0) << end.err;
  EXPECT_EQ(JournalLines().size(), 8u);
}

// A pulled adapter hangs its tty up: the stage it was in fails at once
// with its text, not after the protocol's silence bounds. The kernel gives
// the freed name to the next adapter, which is a new unit; the same
// adapter plugged again is handled again.
TEST_F(GuestStation, PulledAdaptersFailAtOnceAndTheirTtyNamesServeTheNextOnes) {
  // Slow enough to be pulled in the middle: 64 blocks, each with a slow
  // flash, or a reply in 0.13 s (well within a read's 0.5 s).
  image_ = WriteImage(dir_.filename().string() + ".sim", 64 * 128);
  Start(Cli());
  auto writing =
      std::make_unique<Adapter>("FTPULLW1", "1.1", std::vector<std::string>{"--flash-ms", "1000"});
  const std::string writingTty = writing->Tty();
  auto reading =
      std::make_unique<Adapter>("FTPULLR1", "1.2", std::vector<std::string>{"--dribble", "500"});
  const std::string readingTty = reading->Tty();
  WaitForStage(writingTty, "Write Firmware");
  writing->Pull();
  WaitForStage(readingTty, "Read Firmware");
  reading->Pull();
  WaitForDone(writing->Serial(), 1);
  WaitForDone(reading->Serial(), 1);
  const JsonValue wrote = DoneOf(writing->Serial()).at(0);
  EXPECT_EQ(Text(wrote, "status"), "Error in Write Firmware") << wrote.dump();
  EXPECT_EQ(wrote.at("exitCode"), 6);
  EXPECT_EQ(Text(wrote, "macWritten"), "");
  const JsonValue read = DoneOf(reading->Serial()).at(0);
  EXPECT_EQ(Text(read, "status"), "Error in Read Firmware") << read.dump();
  EXPECT_EQ(read.at("exitCode"), 7);
  // Lost, not timed out: no silence bound was waited for.
  const std::string err = Vm().Output(name_).err;
  EXPECT_EQ(err.find("no answer for"), std::string::npos) << err;

  Adapter next("FTREUSE1", "1.1");
  const std::string nextTty = next.Tty();
  EXPECT_EQ(nextTty, std::min(writingTty, readingTty));
  WaitForDone(next.Serial(), 1);
  next.Pull();
  next.Plug();
  WaitForDone(next.Serial(), 2);
  const std::vector<JsonValue> again = DoneOf(next.Serial());
  for (const JsonValue& record : again)
    EXPECT_EQ(Text(record, "status"), "Update Done") << record.dump();
  EXPECT_NE(Text(again[0], "macWritten"), Text(again[1], "macWritten"));

  const CliRun end = Stop();
  EXPECT_EQ(end.code, 0) << end.err;
  const std::vector<JsonValue> journal = JournalLines();
  ASSERT_EQ(journal.size(), 4u);
  std::multiset<std::string> serials;
  for (const JsonValue& record : journal) serials.insert(Text(record, "usbSerial"));
  EXPECT_EQ(serials, (std::multiset<std::string>{"FTPULLW1", "FTPULLR1", "FTREUSE1", "FTREUSE1"}));
}

// --- The Debian package under the real udev --------------------------------

// The package installed in the guest (its root is an overlay of the
// host's), systemd-udevd started: the package's rule keeps ModemManager
// off the adapter, udev's own gives the node to dialout and makes the
// by-id link, and the installed station serves the adapter through it.
TEST_F(GuestStation, ThePackagesUdevRuleAndAStationOnTheByIdLinks) {
  // Built as package_install builds it, from this build.
  const fs::path packages = dir_ / "deb";
  const CliRun cpack = testing_support::RunProgram(
      {"/usr/bin/cpack", "-G", "DEB", "--config", SW40913_CPACK_CONFIG, "-B", packages.string()},
      {}, 300s);
  ASSERT_EQ(cpack.code, 0) << cpack.out << cpack.err;
  fs::path deb;
  for (const auto& entry : fs::directory_iterator(packages)) {
    if (entry.path().extension() == ".deb") deb = entry.path();
  }
  ASSERT_FALSE(deb.empty()) << cpack.out;
  // Without the triggers: man-db's index over 9p alone took 110 s. No
  // `udevadm trigger` either: the adapter plugged later brings its own
  // events, and replaying every device of the guest took up to minutes.
  const CliRun install = Vm().Run(
      "dpkg --no-triggers -i " + deb.string() + " && /lib/systemd/systemd-udevd --daemon", 300s);
  ASSERT_EQ(install.code, 0) << install.out << install.err;

  Start("/usr/bin/sw40913-cli", "--watch '/dev/serial/by-id/*'");
  Adapter adapter("FTUDEV01", "1.5");
  const std::string tty = adapter.Tty();
  const std::string link = "/dev/serial/by-id/usb-QEMU_QEMU_USB_SERIAL_FTUDEV01-if00-port0";
  WaitForDone(adapter.Serial(), 1);
  const JsonValue record = DoneOf(adapter.Serial()).at(0);
  EXPECT_EQ(Text(record, "status"), "Update Done") << record.dump();
  EXPECT_EQ(Text(record, "port"), link) << record.dump();

  const CliRun udev = Vm().Run("udevadm settle && udevadm info -q property -n /dev/" + tty +
                               " | grep ^ID_MM_DEVICE_IGNORE= && stat -c '%G %a' /dev/" + tty +
                               " && readlink -f " + link);
  ASSERT_EQ(udev.code, 0) << udev.out << udev.err;
  EXPECT_EQ(udev.out, "ID_MM_DEVICE_IGNORE=1\ndialout 660\n/dev/" + tty + "\n");
  const CliRun end = Stop();
  EXPECT_EQ(end.code, 0) << end.err;

  // An operator is no root: in dialout, with udev's node, the update runs
  // and the low-latency request still takes (root passes every check).
  const std::string timer = "/sys/bus/usb-serial/devices/" + tty + "/latency_timer";
  const CliRun operatorRun = Vm().Run(
      "rm -rf /tmp/operator && mkdir /tmp/operator && cp " + image_.string() +
      " /tmp/operator/Sim40913.sim && chown -R nobody:nogroup /tmp/operator && echo 16 >" + timer +
      " && setpriv --reuid=nobody --regid=nogroup --groups=\"$(getent group dialout | cut -d: "
      "-f3)\""
      " --inh-caps=-all /usr/bin/sw40913-cli --port " +
      tty + " update --image /tmp/operator/Sim40913.sim && cat " + timer);
  ASSERT_EQ(operatorRun.code, 0) << operatorRun.out << operatorRun.err;
  EXPECT_NE(operatorRun.out.find("Update Done"), std::string::npos) << operatorRun.out;
  EXPECT_EQ(operatorRun.out.substr(operatorRun.out.size() - 2), "1\n") << operatorRun.out;
}

}  // namespace
