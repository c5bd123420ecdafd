// The serial ports present on this machine, as the port box lists them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace devlink {

struct PortInfo {
  std::string name;          // as under /dev: "ttyUSB0", "ttyACM1", "ttyS0"; "COM5"
  // Known for USB devices only; empty otherwise.
  std::string usbVendorId;   // four hex digits, as the system gives them
  std::string usbProductId;
  std::string manufacturer;
  std::string product;
  std::string serialNumber;
};

#ifdef _WIN32
// The COM ports of HARDWARE\DEVICEMAP\SERIALCOMM, with what SetupAPI knows
// of their USB devices, in ascending order of name and number (COM2 before
// COM10).
std::vector<PortInfo> ListSerialPorts();

// The key of the serial map and the names of its COM ports, as it lists
// them: cheap, no device looked at.
inline constexpr wchar_t kSerialMapKey[] = L"HARDWARE\\DEVICEMAP\\SERIALCOMM";
std::vector<std::string> SerialPortNames();

// The port `name` ("COM5") with what SetupAPI knows of its USB device.
PortInfo ExaminePort(const std::string& name);

// A port's device as SetupAPI knows it, for the doctor.
struct PortDevice {
  PortInfo info;
  std::string driver;  // the driver's service name ("FTSER2K", "usbser")
  // The latency timer that some USB bridges' drivers keep (FTDI's), in ms.
  std::optional<unsigned> latencyMs;
};
// Nothing when SetupAPI knows no device for the port (as under Wine).
std::optional<PortDevice> FindPortDevice(const std::string& name);
#else
// Ports with a driver behind them (USB serial, ACM, real UARTs; not the
// placeholder UARTs the kernel makes for absent hardware), a port held by
// another program included, in ascending order of name and number
// (ttyS2 before ttyS10). `sysClassTty` lets tests stand in a tree of their own.
std::vector<PortInfo> ListSerialPorts(
    const std::filesystem::path& sysClassTty = "/sys/class/tty");

// The port behind one entry of `sysClassTty`, when a driver is behind it
// and it is no placeholder UART; its USB details where it is a USB device.
std::optional<PortInfo> ExaminePort(const std::filesystem::path& entry);
#endif

// Order of names with their numbers compared as numbers.
bool PortNameLess(const std::string& a, const std::string& b);

// A text that came from a device (its USB strings) with every control
// character as "?", so it cannot steer a terminal it is shown on.
std::string DeviceText(std::string text);

// Sorts `ports` by PortNameLess.
void SortByName(std::vector<PortInfo>& ports);

// Takes the vendor, product and serial number from a Windows device
// instance id ("USB\VID_0403&PID_6001\A600XYZ"). A serial part with a "&"
// is one Windows made up, not the device's: it is left out.
void FillFromInstanceId(const std::string& instanceId, PortInfo& port);

}  // namespace devlink
