// Serial ports as sysfs shows them under /sys/class/tty.
#include <fstream>
#include <system_error>

#include "link/port_discovery.h"

namespace devlink {
namespace fs = std::filesystem;

namespace {

// First line of a sysfs attribute, without surrounding blanks; empty when
// the file is missing. The USB strings come from the device.
std::string ReadAttribute(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  const auto first = line.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return DeviceText(line.substr(first, line.find_last_not_of(" \t\r\n") - first + 1));
}

// The 8250 driver makes ports for UARTs that are not there; their type is
// PORT_UNKNOWN.
bool IsPlaceholderUart(const fs::path& entry) {
  return ReadAttribute(entry / "type") == "0";
}

// The USB device is the first ancestor of the tty's device that carries
// the USB descriptor's ids.
void FillUsbDetails(const fs::path& entry, PortInfo& port) {
  std::error_code error;
  fs::path dir = fs::canonical(entry / "device", error);
  if (error) return;
  for (; dir.has_relative_path(); dir = dir.parent_path()) {
    if (!fs::exists(dir / "idVendor", error)) continue;
    port.usbVendorId = ReadAttribute(dir / "idVendor");
    port.usbProductId = ReadAttribute(dir / "idProduct");
    port.manufacturer = ReadAttribute(dir / "manufacturer");
    port.product = ReadAttribute(dir / "product");
    port.serialNumber = ReadAttribute(dir / "serial");
    return;
  }
}

}  // namespace

std::vector<PortInfo> ListSerialPorts(const fs::path& sysClassTty) {
  std::vector<PortInfo> ports;
  std::error_code error;
  for (fs::directory_iterator it(sysClassTty, error), end; !error && it != end;
       it.increment(error)) {
    if (std::optional<PortInfo> port = ExaminePort(it->path())) ports.push_back(std::move(*port));
  }
  SortByName(ports);
  return ports;
}

std::optional<PortInfo> ExaminePort(const fs::path& entry) {
  std::error_code missing;
  if (!fs::exists(entry / "device" / "driver", missing) || IsPlaceholderUart(entry)) {
    return std::nullopt;
  }
  PortInfo port;
  port.name = entry.filename().string();
  FillUsbDetails(entry, port);
  return port;
}

}  // namespace devlink
