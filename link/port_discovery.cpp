// Port names and ids, whatever the system lists the ports with.
#include "link/port_discovery.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace devlink {

namespace {

bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// The four hex digits after `key` ("VID_") in `id`, any case; empty when absent.
std::string HexAfter(const std::string& id, std::string_view key) {
  const std::string upper = Upper(id);
  const std::size_t at = upper.find(key);
  if (at == std::string::npos || at + key.size() + 4 > upper.size()) return {};
  const std::string digits = upper.substr(at + key.size(), 4);
  const bool hex = std::all_of(digits.begin(), digits.end(),
                               [](unsigned char c) { return std::isxdigit(c) != 0; });
  return hex ? digits : std::string();
}

}  // namespace

std::string DeviceText(std::string text) {
  for (char& c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = '?';
  }
  return text;
}

void SortByName(std::vector<PortInfo>& ports) {
  std::sort(ports.begin(), ports.end(),
            [](const PortInfo& a, const PortInfo& b) { return PortNameLess(a.name, b.name); });
}

void FillFromInstanceId(const std::string& instanceId, PortInfo& port) {
  port.usbVendorId = HexAfter(instanceId, "VID_");
  port.usbProductId = HexAfter(instanceId, "PID_");
  if (port.usbVendorId.empty() || port.usbProductId.empty()) {
    port.usbVendorId.clear();
    port.usbProductId.clear();
    return;
  }
  // Only "USB\\VID_...&PID_...\\<serial>" ends with the serial number; other
  // buses (FTDIBUS, a composite device's interface) put other things there.
  const std::size_t last = instanceId.rfind('\\');
  if (Upper(instanceId.substr(0, 4)) != "USB\\" || last <= 3) return;
  const std::string serial = instanceId.substr(last + 1);
  if (serial.find('&') == std::string::npos) port.serialNumber = serial;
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
