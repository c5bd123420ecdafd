#include "tests/guest_vm.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/cli_process.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Software emulation on two cores boots in well under a minute; the
// bound only ends a guest that never comes up.
constexpr auto kBootBound = 300s;
constexpr auto kQmpBound = 30s;
constexpr std::size_t kConsoleTail = 3000;
// The words by which tests/guest/guest_once_more.sh knows QEMU's own crash.
constexpr char kQemuCrashed[] = "QEMU crashed: killed by signal ";
const std::string kSharePrefix = "sw40913-guest-";

std::string FileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The program's standard output, trimmed; throws when it fails.
std::string OutputOf(const std::vector<std::string>& words, std::chrono::seconds bound) {
  const CliRun run = RunProgram(words, {}, bound);
  if (run.code != 0) {
    throw std::runtime_error(words[0] + " failed (" + std::to_string(run.code) + "): " + run.err);
  }
  std::string out = run.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Connects to QEMU's socket `path`, which QEMU makes a moment after it starts.
int ConnectTo(const fs::path& path, pid_t qemu) {
  const auto deadline = Clock::now() + kQmpBound;
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    int status = 0;
    if (::waitpid(qemu, &status, WNOHANG) == qemu)
      throw std::runtime_error("QEMU ended at its start");
    if (Clock::now() > deadline) throw std::runtime_error("QEMU made no socket " + path.string());
    std::this_thread::sleep_for(20ms);
  }
}

// Reads what `fd` has into `input`, waiting at most `most`; false at its end.
bool ReadSome(int fd, std::string& input, std::chrono::milliseconds most) {
  pollfd entry{fd, POLLIN, 0};
  const int ready = ::poll(&entry, 1, static_cast<int>(most.count()));
  if (ready <= 0) return true;
  char buffer[4096];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n <= 0) return false;
  input.append(buffer, static_cast<std::size_t>(n));
  return true;
}

// Sends all of `line`; false when the other end has gone (no SIGPIPE,
// which would end the test program without a word).
bool SendLine(int fd, const std::string& line) {
  return ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
}

// Takes the first whole line out of `input`.
std::optional<std::string> TakeLine(std::string& input) {
  const std::size_t end = input.find('\n');
  if (end == std::string::npos) return std::nullopt;
  std::string line = input.substr(0, end);
  input.erase(0, end + 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string Quoted(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The shares of guests whose tests were killed (QEMU ended with them).
void RemoveStaleShares() {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(kSharePrefix, 0) != 0) continue;
    const pid_t owner = static_cast<pid_t>(std::atol(name.c_str() + kSharePrefix.size()));
    if (owner > 0 && ::kill(owner, 0) != 0 && errno == ESRCH) fs::remove_all(entry.path(), ignored);
  }
}

}  // namespace

GuestVm::GuestVm() {
  RemoveStaleShares();
  share_ = fs::temp_directory_path() / (kSharePrefix + std::to_string(::getpid()));
  fs::remove_all(share_);
  fs::create_directories(share_);
  const std::string source = SW40913_SOURCE_DIR;
  const std::string kernel = OutputOf({"/bin/bash", source + "/tools/guest-kernel.sh"}, 600s);
  const fs::path initrd = share_ / "initrd";
  OutputOf({"/bin/sh", source + "/tests/guest/initramfs.sh", kernel, initrd.string()}, 60s);

  const std::string append = "console=ttyS0 quiet panic=-1 guest_share=" + share_.string() +
                             " guest_agent=" + source + "/tests/guest/agent.sh";
  std::vector<std::string> words{
      "/usr/bin/qemu-system-x86_64",
      "-m",
      "1024",
      "-smp",
      "2",
      "-display",
      "none",
      "-monitor",
      "none",
      "-no-reboot",
      "-nic",
      "none",
      "-kernel",
      kernel + "/vmlinuz",
      "-initrd",
      initrd.string(),
      "-append",
      append,
      "-serial",
      "file:" + (share_ / "console.log").string(),
      "-virtfs",
      "local,path=/"
      ",mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap",
      "-virtfs",
      "local,path=" + share_.string() + ",mount_tag=share,security_model=none,multidevs=remap",
      "-device",
      "qemu-xhci,id=xhci",
      "-device",
      "usb-hub,id=hub,bus=xhci.0,port=1",
      "-device",
      "virtio-serial",
      "-chardev",
      "socket,id=agent,path=" + (share_ / "agent.sock").string() + ",server=on,wait=off",
      "-device",
      "virtconsole,chardev=agent",
      "-qmp",
      "unix:" + (share_ / "qmp.sock").string() + ",server=on,wait=off"};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  if (::access(argv[0], X_OK) != 0) {
    throw std::runtime_error("cannot start " + words[0] + " (tools/setup.sh installs it)");
  }
  const std::string log = (share_ / "qemu.log").string();
  const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const auto began = Clock::now();
  const pid_t parent = ::getpid();
  qemu_ = ::fork();
  if (qemu_ == 0) {
    // QEMU ends with the test, even one killed at its time bound.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(nullFd, STDIN_FILENO);
    ::dup2(logFd, STDOUT_FILENO);
    ::dup2(logFd, STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(logFd);
  ::close(nullFd);
  if (qemu_ < 0) throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
  try {
    agent_ = ConnectTo(share_ / "agent.sock", qemu_);
    qmp_ = ConnectTo(share_ / "qmp.sock", qemu_);
    QmpLine();  // the greeting
    Qmp(R"({"execute":"qmp_capabilities"})");
    const auto deadline = began + kBootBound;
    for (;;) {
      if (const auto line = TakeLine(agentInput_); line && *line == "ready") break;
      if (Clock::now() > deadline) throw std::runtime_error("the guest's agent did not start");
      if (!ReadSome(agent_, agentInput_, 100ms)) throw std::runtime_error("QEMU ended");
    }
    bootTime_ = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
  } catch (const std::runtime_error& e) {
    const std::string tail = ConsoleTail();
    Shutdown();
    throw std::runtime_error(std::string(e.what()) + "; the guest's console ended:\n" + tail);
  }
}

GuestVm::~GuestVm() { Shutdown(); }

void GuestVm::Shutdown() {
  if (qemu_ > 0 && !qemuCollected_) {
    ::kill(qemu_, SIGTERM);
    int status = 0;
    const auto deadline = Clock::now() + 10s;
    while (::waitpid(qemu_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(qemu_, SIGKILL);
        ::waitpid(qemu_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    qemu_ = -1;
  }
  for (int* fd : {&agent_, &qmp_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  std::error_code ignored;
  if (!share_.empty()) fs::remove_all(share_, ignored);
  share_.clear();
}

std::string GuestVm::Ended(const std::string& what) const {
  // How QEMU itself ended, once it has: a signal is QEMU's own crash, not
  // the guest's or a test's doing (guest_once_more.sh runs the tests once
  // more then).
  std::string how;
  int status = 0;
  for (int wait = 0; qemu_ > 0 && !qemuCollected_ && wait < 50; ++wait) {
    if (::waitpid(qemu_, &status, WNOHANG) == qemu_) {
      qemuCollected_ = true;
      how = WIFSIGNALED(status)
                ? " (" + std::string(kQemuCrashed) + std::to_string(WTERMSIG(status)) + ")"
                : " (QEMU exited with " + std::to_string(WEXITSTATUS(status)) + ")";
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  return what + how + "; the guest's console and QEMU's messages ended:\n" + ConsoleTail();
}

std::string GuestVm::ConsoleTail() const {
  const std::string console = FileText(share_ / "console.log") + FileText(share_ / "qemu.log");
  return console.size() > kConsoleTail ? console.substr(console.size() - kConsoleTail) : console;
}

CliRun GuestVm::Run(const std::string& script, std::chrono::seconds bound) {
  return Wait(Start(script), bound);
}

std::string GuestVm::Start(const std::string& script) {
  const std::string name = "run" + std::to_string(++started_);
  WriteFile(share_ / (name + ".sh"), script);
  const std::string line = name + "\n";
  if (!SendLine(agent_, line)) throw std::runtime_error(Ended("the guest's agent is gone"));
  return name;
}

CliRun GuestVm::Output(const std::string& name) const {
  CliRun run;
  run.out = FileText(share_ / (name + ".out"));
  run.err = FileText(share_ / (name + ".err"));
  if (const auto ended = ended_.find(name); ended != ended_.end()) run.code = ended->second;
  return run;
}

void GuestVm::ReadAgent(std::chrono::milliseconds most) {
  if (!ReadSome(agent_, agentInput_, most)) throw std::runtime_error(Ended("QEMU ended"));
  while (const auto line = TakeLine(agentInput_)) {
    std::istringstream words(*line);
    std::string word, name;
    int code = -1;
    if (words >> word >> name >> code && word == "done") ended_[name] = code;
  }
}

bool GuestVm::Ended(const std::string& name, std::chrono::milliseconds most) {
  if (!ended_.count(name)) ReadAgent(most);
  return ended_.count(name) > 0;
}

CliRun GuestVm::Wait(const std::string& name, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  while (!ended_.count(name) && Clock::now() < deadline) ReadAgent(100ms);
  return Output(name);
}

void GuestVm::PumpQmp(Clock::time_point deadline) {
  if (Clock::now() > deadline) throw std::runtime_error("QEMU did not answer over QMP");
  if (!ReadSome(qmp_, qmpInput_, 100ms)) throw std::runtime_error(Ended("QEMU ended"));
  while (const auto line = TakeLine(qmpInput_)) {
    const nlohmann::json message = nlohmann::json::parse(*line, nullptr, false);
    if (!message.is_object() || !message.contains("event")) {
      qmpAnswers_.push_back(*line);
    } else if (message["event"] == "DEVICE_DELETED" && message["data"].contains("device")) {
      deleted_.insert(message["data"]["device"].get<std::string>());
    }
  }
}

std::string GuestVm::QmpLine() {
  const auto deadline = Clock::now() + kQmpBound;
  while (qmpAnswers_.empty()) PumpQmp(deadline);
  std::string line = qmpAnswers_.front();
  qmpAnswers_.pop_front();
  return line;
}

std::string GuestVm::Qmp(const std::string& command) {
  const std::string line = command + "\n";
  if (!SendLine(qmp_, line)) throw std::runtime_error(Ended("QMP is gone"));
  std::string answer = QmpLine();
  if (answer.find("\"return\"") == std::string::npos) {
    throw std::runtime_error("QMP refused " + command + ": " + answer);
  }
  return answer;
}

void GuestVm::Plug(const UsbSerial& device) {
  nlohmann::json chardev = {
      {"execute", "chardev-add"},
      {"arguments",
       {{"id", "c" + device.id},
        {"backend", {{"type", "serial"}, {"data", {{"device", device.pty}}}}}}}};
  Qmp(chardev.dump());
  nlohmann::json add = {{"execute", "device_add"},
                        {"arguments",
                         {{"driver", "usb-serial"},
                          {"id", device.id},
                          {"chardev", "c" + device.id},
                          {"bus", "xhci.0"},
                          {"port", device.port},
                          {"serial", device.serial}}}};
  if (!device.pcap.empty()) add["arguments"]["pcap"] = device.pcap.string();
  Qmp(add.dump());
}

void GuestVm::Pull(const std::string& id) {
  Qmp(nlohmann::json{{"execute", "device_del"}, {"arguments", {{"id", id}}}}.dump());
  // The chardev stays in use until the device is gone.
  const auto deadline = Clock::now() + kQmpBound;
  while (!deleted_.count(id)) PumpQmp(deadline);
  deleted_.erase(id);
  Qmp(nlohmann::json{{"execute", "chardev-remove"}, {"arguments", {{"id", "c" + id}}}}.dump());
}

std::string GuestVm::TtyOf(const std::string& serial, std::chrono::seconds bound) {
  // The tty's USB device (two folders up) holds the serial number.
  const CliRun run =
      Run("serial=" + Quoted(serial) + "\nlimit=" + std::to_string(bound.count() * 10) +
              R"sh(
i=0
while [ $i -lt $limit ]; do
  for tty in /sys/bus/usb-serial/devices/ttyUSB*; do
    [ "$(cat "$tty/../../serial" 2>/dev/null)" = "$serial" ] && { basename "$tty"; exit 0; }
  done
  sleep 0.1
  i=$((i + 1))
done
exit 1
)sh",
          bound + 30s);
  if (run.code != 0) return {};
  std::string tty = run.out;
  while (!tty.empty() && tty.back() == '\n') tty.pop_back();
  return tty;
}

bool GuestVm::Released(const std::string& tty, std::chrono::seconds bound) {
  // The sysfs device goes at the pull; the number behind the name is free
  // once the last holder has closed the tty (usbserial's own list).
  const std::string number = tty.substr(tty.find_first_of("0123456789"));
  const CliRun run = Run("tty=" + Quoted(tty) + "\nnumber=" + Quoted(number) +
                             "\nlimit=" + std::to_string(bound.count() * 10) + R"sh(
i=0
while [ -e "/sys/bus/usb-serial/devices/$tty" ] || grep -q "^$number:" /proc/tty/driver/usbserial; do
  [ $i -ge $limit ] && exit 1
  sleep 0.1
  i=$((i + 1))
done
)sh",
                         bound + 30s);
  return run.code == 0;
}

}  // namespace testing_support
