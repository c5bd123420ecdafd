// What stands between this user and a serial port on this system: the port
// checks of `sw40913-cli doctor`, and the reason the window gives when it
// cannot connect. On Linux each check looks at the system through roots
// that tests replace with trees of their own; Windows asks its device
// registry and the port itself, and has no roots or user to take. One file
// per system (port_doctor.cpp, port_doctor_win32.cpp); what they share in
// port_findings.cpp.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace host {

struct SystemRoots {
  std::filesystem::path proc = "/proc";
  std::filesystem::path sysClassTty = "/sys/class/tty";
  // udev's record of each device ("c188:0"), with the properties rules set.
  std::filesystem::path udevData = "/run/udev/data";
  std::vector<std::filesystem::path> udevRules{"/etc/udev/rules.d", "/run/udev/rules.d",
                                               "/lib/udev/rules.d", "/usr/lib/udev/rules.d"};
  std::vector<std::filesystem::path> brlttyPrograms{"/usr/bin/brltty", "/bin/brltty"};
};

// Who asks: this process's user and groups by default, another in tests.
struct UserIdentity {
  unsigned uid = 0;
  unsigned gid = 0;
  std::vector<unsigned> groups;  // the groups in force in this login
  std::string name;
};
UserIdentity ThisUser();

enum class Check {
  port,
  access,
  holder,
  modemManager,
  brltty,
  usb,
  latencyTimer,
  image,
  imageFolder,
  bootLoader,
  // The line's database server, as a station would use it (doctor --db).
  database,
};
// "port", "access", "holder", "modem-manager", "brltty", "usb",
// "latency-timer", "image", "image-folder", "boot-loader", "database".
const char* CheckName(Check check);

struct Finding {
  Check check;
  bool problem = false;
  std::string text;  // what was found, in plain words
  std::string fix;   // for a problem: what to do about it
};

// The checks of `port` in order. On Linux (a name under /dev or a path):
// it exists and is a serial port (nothing else is checked when not);
// `user` may open it; no other process holds it locked; ModemManager would
// not probe it; brltty does not claim its USB vendor:product; its USB ids
// and driver. On Windows ("COM5"): it exists; no other program holds it
// open; its USB device and driver; the latency timer its driver keeps.
std::vector<Finding> DiagnosePort(const std::string& port, const SystemRoots& roots = {},
                                  const UserIdentity& user = ThisUser());

// The names of the serial ports present, as DiagnosePort takes them.
std::vector<std::string> PresentPorts(const SystemRoots& roots);

// The checks of `port`, or with an empty `port` those of every port
// present (a problem when there is none).
std::vector<Finding> DiagnosePorts(const std::string& port, const SystemRoots& roots,
                                   const UserIdentity& user);

// The first problem that DiagnosePort finds, with its fix; empty when it
// finds none.
std::string PortProblem(const std::string& port);

}  // namespace host
