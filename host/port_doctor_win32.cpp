// The port doctor on Windows: the port's name in the system's namespace, an
// exclusive open to see whether another program holds it, and SetupAPI's
// device behind it with its driver and latency timer.
#include <windows.h>

#include <algorithm>

#include "base/utf8_path.h"
#include "host/port_doctor.h"
#include "link/port_discovery.h"
#include "link/serial_port.h"
namespace host {
namespace {

using base::Utf8FromWide;
using base::WideFromUtf8;

// The quickest an FTDI driver allows; its default is 16.
constexpr unsigned kQuickLatencyMs = 1;

// Appended to the fix when the port asked for does not exist, so that the user can look up the
// right name.
constexpr char kListPorts[] = "'sw40913-cli ports' lists the serial ports present";

// What the name stands for in the system's namespace ("\Device\VCP0"),
// empty when nothing.
std::string DosDeviceTarget(const std::string& port) {
  // QueryDosDeviceW fills the buffer with one or more NUL-terminated strings, the current mapping
  // first, and only that one is used.
  wchar_t target[1024];
  const DWORD length = ::QueryDosDeviceW(WideFromUtf8(port).c_str(), target, 1024);
  // Zero means the call failed. An unknown name and a target too long for the buffer both come
  // back as an empty text.
  if (length == 0) return {};
  return devlink::DeviceText(Utf8FromWide(target));
}

// Tries a real open with share mode 0 and reads the outcome. DiagnosePort calls it only for a name
// that exists, so an error other than the two refusals points at the adapter or its driver, not at
// a wrong name.
Finding CheckHolder(const std::string& port) {
  // Windows refuses a second open of a serial port; one that succeeds
  // holds it for a moment only.
  HANDLE handle =
      ::CreateFileW(WideFromUtf8(devlink::PortPath(port)).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  // The handle must be closed at once: while it is open, no other program, nor this one, can open
  // the port.
  if (handle != INVALID_HANDLE_VALUE) {
    ::CloseHandle(handle);
    return {Check::holder, false, "no other program has " + port + " open", {}};
  }
  // Read before any other system call can replace the thread's last error.
  const DWORD error = ::GetLastError();
  if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
    return {Check::holder, true, port + " is held open by another program",
            "close the program that uses it (a terminal, another sw40913); Windows does not "
            "name it: Resource Monitor, CPU, Associated Handles, search for \"Serial\" or "
            "\"VCP\" shows which"};
  }
  return {Check::holder, true, port + " does not open (system error " + std::to_string(error) + ")",
          "plug the adapter in again; if that does not help, reinstall its driver"};
}

// Gives information only and never reports a problem. Product and serial number are left out when
// empty, while a missing driver is shown as "unknown".
Finding DescribeUsb(const std::string& port, const std::optional<devlink::PortDevice>& device) {
  if (!device || device->info.usbVendorId.empty()) {
    return {Check::usb,
            false,
            port + " is no USB device that Windows knows of (a built-in or virtual port)",
            {}};
  }
  const devlink::PortInfo& info = device->info;
  std::string text = "USB " + info.usbVendorId + ":" + info.usbProductId;
  if (!info.product.empty()) text += " (" + info.product + ")";
  if (!info.serialNumber.empty()) text += ", serial number " + info.serialNumber;
  text += ", driver " + (device->driver.empty() ? std::string("unknown") : device->driver);
  return {Check::usb, false, text, {}};
}

// A port without a device or without a timer value passes, as there is nothing to set. With 16 ms
// the finding is a problem that names a delay of up to 16 ms; with 1 ms or 0 it only states the
// setting.
Finding CheckLatency(const std::string& port, const std::optional<devlink::PortDevice>& device) {
  if (!device || !device->latencyMs) {
    return {Check::latencyTimer, false, "the driver of " + port + " keeps no latency timer", {}};
  }
  const unsigned ms = *device->latencyMs;
  const std::string setting = port + "'s latency timer is " + std::to_string(ms) + " ms";
  if (ms <= kQuickLatencyMs) return {Check::latencyTimer, false, setting, {}};
  return {Check::latencyTimer, true,
          setting + ": the bridge holds back every reply up to " + std::to_string(ms) +
              " ms, which slows each exchange of the update",
          "set it to 1 ms: Device Manager, Ports (COM & LPT), " + port +
              ", Properties, Port Settings, Advanced, Latency Timer (msec) = 1; then plug the "
              "adapter in again"};
}

}  // namespace

// The checks on this system ignore the identity, so the default values, uid 0 included, mean
// nothing here.
UserIdentity ThisUser() { return {}; }

// Each name is moved out of its list entry, which is not used again.
std::vector<std::string> PresentPorts(const SystemRoots&) {
  std::vector<std::string> names;
  for (devlink::PortInfo& port : devlink::ListSerialPorts()) names.push_back(std::move(port.name));
  return names;
}

// Returns either a single problem, when the port does not exist, or four findings in the order
// port, holder, USB device, latency timer. A later check still runs when an earlier one found a
// problem.
std::vector<Finding> DiagnosePort(const std::string& port, const SystemRoots&,
                                  const UserIdentity&) {
  const std::vector<std::string> listed = devlink::SerialPortNames();
  const bool inMap = std::find(listed.begin(), listed.end(), port) != listed.end();
  const std::string target = DosDeviceTarget(port);
  // Either source is enough to accept the name. Only when it is neither listed nor mapped to a
  // device do the other checks stay out.
  if (!inMap && target.empty()) {
    return {{Check::port, true, "there is no port " + port,
             std::string("plug the adapter in; ") + kListPorts}};
  }
  // Looked up once, so that the USB and latency findings describe the same device. It may be
  // empty, which both functions handle.
  const std::optional<devlink::PortDevice> device = devlink::FindPortDevice(port);
  return {{Check::port,
           false,
           port + " is a serial port" + (target.empty() ? "" : " (" + target + ")"),
           {}},
          CheckHolder(port),
          DescribeUsb(port, device),
          CheckLatency(port, device)};
}

}  // namespace host
