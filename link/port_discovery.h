// The serial ports present on this machine, as the port box lists them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace devlink {

struct PortInfo {
  std::string name;          // as under /dev: "ttyUSB0", "ttyACM1", "ttyS0"
  // Known for USB devices only; empty otherwise.
  std::string usbVendorId;   // four hex digits, as the system gives them
  std::string usbProductId;
  std::string manufacturer;
  std::string product;
  std::string serialNumber;
};

// Ports with a driver behind them (USB serial, ACM, real UARTs; not the
// placeholder UARTs the kernel makes for absent hardware), a port held by
// another program included, in ascending order of name and number
// (ttyS2 before ttyS10). `sysClassTty` lets tests stand in a tree of their own.
std::vector<PortInfo> ListSerialPorts(
    const std::filesystem::path& sysClassTty = "/sys/class/tty");

// The port behind one entry of `sysClassTty`, when a driver is behind it
// and it is no placeholder UART; its USB details where it is a USB device.
std::optional<PortInfo> ExaminePort(const std::filesystem::path& entry);

// Order of names with their numbers compared as numbers.
bool PortNameLess(const std::string& a, const std::string& b);

}  // namespace devlink
