#include "host/port_doctor.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include "base/utf8_path.h"
#include "link/port_discovery.h"
#include "link/serial_port.h"
namespace host {
namespace {

namespace fs = std::filesystem;
using base::Utf8Text;
using devlink::DeviceText;
using devlink::ExaminePort;
using devlink::PortInfo;
using devlink::PortPath;

// A file that cannot be opened gives an empty string, the same as an empty first line.
std::string FirstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string GroupName(unsigned gid) {
  // getgrgid may reuse its storage at the next call, so the name is copied out at once. A group
  // without an entry is shown by its number.
  const group* found = ::getgrgid(gid);
  return found ? found->gr_name : std::to_string(gid);
}

std::string ModeText(mode_t mode) {
  char text[8];
  // The mask drops the file type and keeps the permission, set-id and sticky bits: a character
  // device with st_mode 020660 gives "0660".
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The permission bits that apply to `user`, as the kernel picks them: the
// owner's, else the group's, else everybody else's.
bool MayReadAndWrite(const struct stat& node, const UserIdentity& user) {
  const mode_t mode = node.st_mode;
  // The first class that matches decides alone. With mode 0060 the owner is refused, even when he
  // is also in the node's group.
  if (node.st_uid == user.uid) return (mode & S_IRUSR) && (mode & S_IWUSR);
  const bool inGroup = std::find(user.groups.begin(), user.groups.end(), node.st_gid) !=
                       user.groups.end();
  if (inGroup) return (mode & S_IRGRP) && (mode & S_IWGRP);
  return (mode & S_IROTH) && (mode & S_IWOTH);
}

// True when `user` is a member of `gid` in the group database, though the
// groups of this login may not show it yet.
bool MemberOf(unsigned gid, const UserIdentity& user) {
  // The primary group is compared separately because the member list of a group entry usually
  // leaves out users who have it as their primary group.
  if (user.gid == gid) return true;
  const group* found = ::getgrgid(gid);
  if (!found) return false;
  for (char** member = found->gr_mem; *member; ++member) {
    if (user.name == *member) return true;
  }
  return false;
}

Finding CheckAccess(const std::string& path, const struct stat& node, const UserIdentity& user) {
  const std::string group = GroupName(node.st_gid);
  const std::string owned = " (group \"" + group + "\", mode " + ModeText(node.st_mode) + ")";
  // Root passes without a look at the bits, since the kernel does not hold it to them.
  if (user.uid == 0 || MayReadAndWrite(node, user)) {
    return {Check::access, false, user.name + " may open " + path + owned, {}};
  }
  Finding finding{Check::access, true, user.name + " may not open " + path + owned, {}};
  // The order of these cases matters. Joining the group helps only if the group may read and
  // write, so that is tested first; next comes a membership that this login does not show yet, and
  // only then is a new membership advised.
  if (!(node.st_mode & S_IRGRP) || !(node.st_mode & S_IWGRP)) {
    finding.fix = "only its owner may open it: a udev rule giving the group access "
                  "(MODE=\"0660\") is needed, or ask the administrator";
  } else if (MemberOf(node.st_gid, user)) {
    finding.fix = user.name + " is in group \"" + group +
                  "\", but this login began before: log in again (or start a shell with "
                  "'newgrp " + group + "')";
  } else {
    finding.fix = "sudo usermod -aG " + group + " " + user.name + ", then log in again";
  }
  return finding;
}

struct Process {
  int pid;
  std::string name;
};

std::vector<Process> Processes(const fs::path& proc) {
  std::vector<Process> found;
  std::error_code error;
  // With the error code, a folder that cannot be opened yields no entries, and so an empty list.
  for (const auto& entry : fs::directory_iterator(proc, error)) {
    const std::string name = entry.path().filename().string();
    // Only the folders named by a number are processes; proc also holds entries such as "locks"
    // and "self".
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    // A process may end between the listing and this read; it then stays in the list with an empty
    // name.
    found.push_back({std::stoi(name), DeviceText(FirstLine(entry.path() / "comm"))});
  }
  std::sort(found.begin(), found.end(),
            [](const Process& a, const Process& b) { return a.pid < b.pid; });
  return found;
}

bool SameNode(const struct stat& a, const struct stat& b) {
  // An inode number is unique only within its file system, so the device must match as well.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool HasOpen(const fs::path& processDir, const struct stat& node) {
  std::error_code error;
  // The descriptors of another user's process can usually be listed only by root. Such a folder
  // gives no entries and the answer false, which CheckHolders makes up for from the lock table.
  for (const auto& fd : fs::directory_iterator(processDir / "fd", error)) {
    struct stat target {};
    // stat follows the descriptor's link to the open file, so the node is recognised under
    // whatever name the process opened it.
    if (::stat(fd.path().c_str(), &target) == 0 && SameNode(target, node)) return true;
  }
  return false;
}

// Processes that hold a lock on the node, from the kernel's lock table:
// "1: FLOCK  ADVISORY  WRITE 4243 00:19:3 0 EOF" (device in hexadecimal).
std::vector<int> LockHolders(const fs::path& proc, const struct stat& node) {
  std::vector<int> pids;
  std::ifstream locks(proc / "locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream words(line);
    std::string id, kind, mode, access, pid, where;
    // A line with "->" in second place is a process waiting for the lock above it, not one that
    // holds it.
    if (!(words >> id >> kind) || kind == "->") continue;
    if (!(words >> mode >> access >> pid >> where)) continue;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    // Device numbers are hexadecimal but the inode is decimal: "00:19:3" is read as major 0, minor
    // 25, inode 3.
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
    // The table names the file system that the node lies on, hence st_dev here and not st_rdev,
    // the device that the node stands for.
    if (major == ::major(node.st_dev) && minor == ::minor(node.st_dev) && inode == node.st_ino) {
      try {
        pids.push_back(std::stoi(pid));
      } catch (const std::exception&) {
        // a line of another shape
      }
    }
  }
  return pids;
}

Finding CheckHolders(const std::string& path, const struct stat& node, const SystemRoots& roots) {
  const int self = static_cast<int>(::getpid());
  const std::vector<int> lockers = LockHolders(roots.proc, node);
  std::string locked, open;
  for (const Process& process : Processes(roots.proc)) {
    // This program's own process is left out, so that a port it has open itself is not reported as
    // taken.
    if (process.pid == self || !HasOpen(roots.proc / std::to_string(process.pid), node)) continue;
    const std::string named = process.name + " (process " + std::to_string(process.pid) + ")";
    const bool locks = std::find(lockers.begin(), lockers.end(), process.pid) != lockers.end();
    // A process that has the node open counts as trouble only if it also holds a lock. If there
    // are both kinds, only the lockers are reported.
    std::string& list = locks ? locked : open;
    list += (list.empty() ? "" : ", ") + named;
  }
  // Reached with an empty list when no locker's descriptors could be matched. The first foreign
  // process id from the lock table is then named without its program.
  for (int pid : lockers) {
    if (pid != self && locked.empty()) locked = "process " + std::to_string(pid);
  }
  if (!locked.empty()) {
    return {Check::holder, true, path + " is held by " + locked,
            "end that program (or disconnect it from the port), then try again"};
  }
  if (!open.empty()) {
    return {Check::holder, false, path + " is open in " + open + ", which does not lock it", {}};
  }
  return {Check::holder, false, "no other program has " + path + " open", {}};
}

std::string Lower(std::string text) {
  // tolower is undefined for negative values, so each character goes through unsigned char first.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// "0403" -> "403": the form of the ids in udev's PRODUCT value.
std::string WithoutLeadingZeros(const std::string& hex) {
  const auto first = hex.find_first_not_of('0');
  // An id of zeros only keeps one digit: "0000" becomes "0".
  return first == std::string::npos ? "0" : hex.substr(first);
}

// The first rule line of a brltty rules file that names this USB device:
// by ATTRS{idVendor} and ATTRS{idProduct}, or by ENV{PRODUCT}=="vid/pid/...".
std::optional<std::string> BrlttyClaim(const std::vector<fs::path>& folders,
                                       const std::string& vendor, const std::string& product) {
  // The patterns are static because building a regex is costly; they are compiled at the first
  // call and then reused.
  static const std::regex attrVendor(R"re(idVendor\}=="([0-9a-fA-F]{4})")re");
  static const std::regex attrProduct(R"re(idProduct\}=="([0-9a-fA-F]{4})")re");
  static const std::regex envProduct(R"re(ENV\{PRODUCT\}=="([0-9a-fA-F]+)/([0-9a-fA-F]+)/)re");
  for (const fs::path& folder : folders) {
    std::error_code error;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
      if (entry.path().filename().string().find("brltty") != std::string::npos) {
        files.push_back(entry.path());
      }
    }
    // A directory is listed in no particular order; sorting makes the same file be named first on
    // each run.
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      std::ifstream in(file);
      std::string line;
      // The number also rises for the blank lines and comments skipped below, so it matches the
      // line shown in an editor.
      for (int number = 1; std::getline(in, line); ++number) {
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        std::smatch v, p;
        // Both ids must stand on the same line. The ids passed in must already be lower case, as
        // FindUsbDevice makes them, because only the rule's side is lowered here.
        const bool byAttrs = std::regex_search(line, v, attrVendor) &&
                             std::regex_search(line, p, attrProduct) &&
                             Lower(v[1]) == vendor && Lower(p[1]) == product;
        // For device 0403:6001 this matches a value that begins with "403/6001/". The match in v
        // can be reused, since byAttrs is already settled.
        const bool byProduct = std::regex_search(line, v, envProduct) &&
                               Lower(v[1]) == WithoutLeadingZeros(vendor) &&
                               Lower(v[2]) == WithoutLeadingZeros(product);
        if (byAttrs || byProduct) return Utf8Text(file) + " line " + std::to_string(number);
      }
    }
  }
  return std::nullopt;
}

bool BrlttyInstalled(const SystemRoots& roots) {
  std::error_code error;
  for (const fs::path& program : roots.brlttyPrograms) {
    if (fs::exists(program, error)) return true;
  }
  return false;
}

bool ModemManagerRuns(const fs::path& proc) {
  const auto processes = Processes(proc);
  // The kernel cuts these names at 15 characters; "ModemManager" has 12 and so can be compared
  // whole.
  return std::any_of(processes.begin(), processes.end(),
                     [](const Process& p) { return p.name == "ModemManager"; });
}

bool TaggedIgnoredByModemManager(const fs::path& udevData, const struct stat& node) {
  // udev names its record of a character device by type and numbers, for example "c188:0" for
  // major 188 and minor 0. Without a record the loop reads nothing and the answer is false.
  std::ifstream record(udevData / ("c" + std::to_string(::major(node.st_rdev)) + ":" +
                                   std::to_string(::minor(node.st_rdev))));
  std::string line;
  while (std::getline(record, line)) {
    if (line == "E:ID_MM_DEVICE_IGNORE=1") return true;
  }
  return false;
}

// What the system tells of a port that is a USB device.
struct UsbDevice {
  std::string vendor, product;  // four hexadecimal digits, lower case
  std::string name;             // the product's name; may be empty
  std::string driver;           // the kernel's driver
  std::string Ids() const { return vendor + ":" + product; }
};

std::optional<UsbDevice> FindUsbDevice(const std::string& path, const SystemRoots& roots) {
  std::error_code error;
  // Resolves links first: a name under /dev/serial/by-id becomes the real node, such as
  // /dev/ttyUSB0, whose last part is the entry's name in the tty class folder.
  const fs::path device = fs::canonical(path, error);
  if (error) return std::nullopt;
  const fs::path entry = roots.sysClassTty / device.filename();
  const std::optional<PortInfo> info = ExaminePort(entry);
  if (!info || info->usbVendorId.empty()) return std::nullopt;
  // The driver is the last part of the link's target. A link that cannot be read does not discard
  // the device; its driver becomes "unknown".
  const fs::path driver = fs::read_symlink(entry / "device" / "driver", error);
  return UsbDevice{Lower(info->usbVendorId), Lower(info->usbProductId), info->product,
                   error ? "unknown" : DeviceText(driver.filename().string())};
}

Finding CheckModemManager(const std::string& path, const struct stat& node,
                          const std::optional<UsbDevice>& usb, const SystemRoots& roots) {
  // Each harmless case returns early, so trouble is reported only for a USB port without the
  // ignore tag while ModemManager runs.
  if (!ModemManagerRuns(roots.proc)) {
    return {Check::modemManager, false, "ModemManager does not run", {}};
  }
  if (!usb) {
    return {Check::modemManager,
            false,
            "ModemManager runs; it does not probe a port that is no USB device",
            {}};
  }
  if (TaggedIgnoredByModemManager(roots.udevData, node)) {
    return {
        Check::modemManager, false, "ModemManager runs and has been told to ignore " + path, {}};
  }
  return {Check::modemManager, true,
          "ModemManager runs and would probe " + path + " (USB " + usb->Ids() +
              ") with modem commands, disturbing the adapter for seconds",
          "install the package's udev rule for USB " + usb->Ids() +
              " (60-sw40913.rules), or stop it while you work: sudo systemctl stop ModemManager"};
}

Finding CheckBrltty(const std::optional<UsbDevice>& usb, const SystemRoots& roots) {
  const bool brltty = BrlttyInstalled(roots);
  const auto claim = usb ? BrlttyClaim(roots.udevRules, usb->vendor, usb->product) : std::nullopt;
  // A rule without the program, or the program without a matching rule, is no trouble; only both
  // together are.
  if (brltty && claim) {
    return {Check::brltty, true,
            "brltty is installed and claims USB " + usb->Ids() + " (" + *claim +
                "): it takes the port away as a braille display",
            "without a braille display: sudo apt remove brltty; with one: comment "
            "out that rule line and run 'sudo udevadm control --reload'"};
  }
  return {Check::brltty,
          false,
          brltty ? "brltty is installed; it does not claim this port" : "brltty is not installed",
          {}};
}

Finding DescribeUsb(const std::string& path, const std::optional<UsbDevice>& usb) {
  if (!usb) {
    return {
        Check::usb, false, path + " is no USB device (a built-in port or a pseudo-terminal)", {}};
  }
  return {Check::usb,
          false,
          "USB " + usb->Ids() + (usb->name.empty() ? "" : " (" + usb->name + ")") +
              ", kernel driver " + usb->driver,
          {}};
}

}  // namespace

UserIdentity ThisUser() {
  UserIdentity user;
  user.uid = ::getuid();
  user.gid = ::getgid();
  const int count = ::getgroups(0, nullptr);
  std::vector<gid_t> groups(count > 0 ? static_cast<std::size_t>(count) : 0);
  // The first call only asked for the count. If the second gives another number, the list is left
  // out and only the primary group added below remains.
  if (count > 0 && ::getgroups(count, groups.data()) == count) {
    user.groups.assign(groups.begin(), groups.end());
  }
  // getgroups need not include the primary group. A duplicate does no harm, as the list is only
  // searched.
  user.groups.push_back(user.gid);
  const passwd* entry = ::getpwuid(user.uid);
  user.name = entry ? entry->pw_name : std::to_string(user.uid);
  return user;
}

std::vector<std::string> PresentPorts(const SystemRoots& roots) {
  std::vector<std::string> names;
  for (PortInfo& port : devlink::ListSerialPorts(roots.sysClassTty)) {
    names.push_back(std::move(port.name));
  }
  return names;
}

std::vector<Finding> DiagnosePort(const std::string& port, const SystemRoots& roots,
                                  const UserIdentity& user) {
  const std::string path = PortPath(port);
  struct stat node {};
  if (::stat(path.c_str(), &node) != 0) {
    return {{Check::port, true, "there is no port " + path,
             "plug the adapter in; 'sw40913-cli ports' lists the serial ports present"}};
  }
  if (!S_ISCHR(node.st_mode)) {
    return {{Check::port, true, path + " is not a serial port (no character device)",
             "name the adapter's port; 'sw40913-cli ports' lists the serial ports present"}};
  }
  // Looked up once for the three checks that need it; empty for a port that is no USB device.
  const std::optional<UsbDevice> usb = FindUsbDevice(path, roots);
  // A character device gets all six findings, harmless ones included, in this fixed order.
  return {{Check::port,
           false,
           path + " is a serial port (device " + std::to_string(::major(node.st_rdev)) + ":" +
               std::to_string(::minor(node.st_rdev)) + ")",
           {}},
          CheckAccess(path, node, user),
          CheckHolders(path, node, roots),
          CheckModemManager(path, node, usb, roots),
          CheckBrltty(usb, roots),
          DescribeUsb(path, usb)};
}

}  // namespace host
