// Serial ports as Windows lists them: the names from the registry's serial
// map (every COM port with a driver, also where SetupAPI knows none, as
// under Wine), the USB details from SetupAPI where it has them.
#include <windows.h>
// After windows.h, which it needs.
#include <devguid.h>
#include <setupapi.h>

#include <map>

#include "base/utf8_path.h"
#include "link/port_discovery.h"

namespace devlink {
namespace {

// A registry string without its terminating zeros.
std::string RegistryText(const wchar_t* text, DWORD bytes) {
  std::size_t length = bytes / sizeof(wchar_t);
  while (length > 0 && text[length - 1] == L'\0') --length;
  return base::Utf8FromWide({text, length});
}

}  // namespace

std::vector<std::string> SerialPortNames() {
  std::vector<std::string> names;
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSerialMapKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return names;
  }
  for (DWORD index = 0;; ++index) {
    wchar_t valueName[256];
    DWORD nameLength = 256;
    wchar_t data[256];
    DWORD dataBytes = sizeof data;
    DWORD type = 0;
    const LONG result = ::RegEnumValueW(key, index, valueName, &nameLength, nullptr, &type,
                                        reinterpret_cast<BYTE*>(data), &dataBytes);
    if (result == ERROR_NO_MORE_ITEMS) break;
    if (result != ERROR_SUCCESS || type != REG_SZ) continue;
    std::string name = RegistryText(data, dataBytes);
    if (!name.empty()) names.push_back(std::move(name));
  }
  ::RegCloseKey(key);
  return names;
}

namespace {

std::string DeviceProperty(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
  wchar_t text[512];
  DWORD bytes = 0;
  if (!::SetupDiGetDeviceRegistryPropertyW(set, &device, property, nullptr,
                                           reinterpret_cast<BYTE*>(text), sizeof text - sizeof(wchar_t),
                                           &bytes)) {
    return {};
  }
  return RegistryText(text, bytes);
}

// What a device of the Ports class keeps in its hardware key: the port
// name it was given ("COM5") and, for some USB bridges (FTDI's), the
// latency timer in milliseconds.
void ReadDeviceKey(HDEVINFO set, SP_DEVINFO_DATA& device, PortDevice& port) {
  HKEY key = ::SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
  if (key == INVALID_HANDLE_VALUE) return;
  wchar_t name[64];
  DWORD bytes = sizeof name - sizeof(wchar_t);
  DWORD type = 0;
  if (::RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(name), &bytes) ==
          ERROR_SUCCESS &&
      type == REG_SZ) {
    port.info.name = RegistryText(name, bytes);
  }
  DWORD latency = 0;
  bytes = sizeof latency;
  if (::RegQueryValueExW(key, L"LatencyTimer", nullptr, &type, reinterpret_cast<BYTE*>(&latency),
                         &bytes) == ERROR_SUCCESS &&
      type == REG_DWORD) {
    port.latencyMs = latency;
  }
  ::RegCloseKey(key);
}

// What SetupAPI knows of the present ports, by port name.
std::map<std::string, PortDevice> DeviceDetails() {
  std::map<std::string, PortDevice> details;
  HDEVINFO set = ::SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return details;
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  for (DWORD index = 0; ::SetupDiEnumDeviceInfo(set, index, &device); ++index) {
    PortDevice port;
    ReadDeviceKey(set, device, port);
    PortInfo& info = port.info;
    if (info.name.empty()) continue;
    wchar_t id[512];
    if (::SetupDiGetDeviceInstanceIdW(set, &device, id, 512, nullptr)) {
      FillFromInstanceId(DeviceText(base::Utf8FromWide(id)), info);
    }
    info.manufacturer = DeviceText(DeviceProperty(set, device, SPDRP_MFG));
    info.product = DeviceText(DeviceProperty(set, device, SPDRP_FRIENDLYNAME));
    if (info.product.empty()) {
      info.product = DeviceText(DeviceProperty(set, device, SPDRP_DEVICEDESC));
    }
    port.driver = DeviceText(DeviceProperty(set, device, SPDRP_SERVICE));
    details[info.name] = std::move(port);
  }
  ::SetupDiDestroyDeviceInfoList(set);
  return details;
}

// The port `name` with its details, where SetupAPI has them.
PortInfo Detailed(const std::map<std::string, PortDevice>& details, std::string name) {
  const auto found = details.find(name);
  if (found != details.end()) return found->second.info;
  PortInfo port;
  port.name = std::move(name);
  return port;
}

}  // namespace

std::vector<PortInfo> ListSerialPorts() {
  std::vector<PortInfo> ports;
  const std::map<std::string, PortDevice> details = DeviceDetails();
  for (std::string& name : SerialPortNames()) ports.push_back(Detailed(details, std::move(name)));
  SortByName(ports);
  return ports;
}

PortInfo ExaminePort(const std::string& name) { return Detailed(DeviceDetails(), name); }

std::optional<PortDevice> FindPortDevice(const std::string& name) {
  std::map<std::string, PortDevice> details = DeviceDetails();
  const auto found = details.find(name);
  if (found == details.end()) return std::nullopt;
  return std::move(found->second);
}

}  // namespace devlink
