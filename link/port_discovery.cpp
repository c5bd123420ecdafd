// Serial ports as sysfs shows them under /sys/class/tty.
#include "link/port_discovery.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <string_view>
#include <system_error>

namespace devlink {
namespace fs = std::filesystem;

namespace {

bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// First line of a sysfs attribute, without surrounding blanks; empty when
// the file is missing. The USB strings come from the device: a control
// character in them becomes "?", so it cannot steer a terminal they are
// shown on.
std::string ReadAttribute(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  const auto first = line.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  line = line.substr(first, line.find_last_not_of(" \t\r\n") - first + 1);
  for (char& c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = '?';
  }
  return line;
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
  std::sort(ports.begin(), ports.end(),
            [](const PortInfo& a, const PortInfo& b) { return PortNameLess(a.name, b.name); });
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

bool PortNameLess(const std::string& a, const std::string& b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (!IsDigit(a[i]) || !IsDigit(b[j])) {
      if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
      ++i;
      ++j;
      continue;
    }
    // Numbers: without leading zeros, the shorter is the smaller.
    const std::size_t aEnd = std::find_if_not(a.begin() + i, a.end(), IsDigit) - a.begin();
    const std::size_t bEnd = std::find_if_not(b.begin() + j, b.end(), IsDigit) - b.begin();
    while (i + 1 < aEnd && a[i] == '0') ++i;
    while (j + 1 < bEnd && b[j] == '0') ++j;
    const std::string_view aNumber(a.data() + i, aEnd - i);
    const std::string_view bNumber(b.data() + j, bEnd - j);
    if (aNumber.size() != bNumber.size()) return aNumber.size() < bNumber.size();
    if (aNumber != bNumber) return aNumber < bNumber;
    i = aEnd;
    j = bEnd;
  }
  if (a.size() - i != b.size() - j) return a.size() - i < b.size() - j;
  // Equal but for leading zeros: plain text decides, so the order is total.
  return a < b;
}

}  // namespace devlink
