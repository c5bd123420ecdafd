// A stand-in for /sys laid out like the real one, in a temporary folder:
// class/tty entries are links into devices/, a device's driver is a link
// into bus/.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace testing_support {

class FakeSysfs {
 public:
  FakeSysfs() {
    std::string pattern = (std::filesystem::temp_directory_path() / "sysfs-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = pattern;
    std::filesystem::create_directories(ClassTty());
  }
  ~FakeSysfs() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  FakeSysfs(const FakeSysfs&) = delete;
  FakeSysfs& operator=(const FakeSysfs&) = delete;

  std::filesystem::path ClassTty() const { return root_ / "class" / "tty"; }

  static void WriteFile(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }

  // Makes devices/<device>/tty/<name> and its class entry; `device` empty
  // gives a virtual tty without a device link.
  std::filesystem::path AddTty(const std::string& name, const std::string& device) {
    namespace fs = std::filesystem;
    const fs::path ttyDir =
        root_ / "devices" / (device.empty() ? "virtual" : device) / "tty" / name;
    fs::create_directories(ttyDir);
    fs::create_directory_symlink(fs::relative(ttyDir, ClassTty()), ClassTty() / name);
    if (!device.empty()) {
      fs::create_directory_symlink(fs::relative(ttyDir.parent_path().parent_path(), ttyDir),
                                   ttyDir / "device");
    }
    return ttyDir;
  }

  void BindDriver(const std::string& device, const std::string& driver) {
    namespace fs = std::filesystem;
    const fs::path driverDir = root_ / "bus" / "drivers" / driver;
    fs::create_directories(driverDir);
    const fs::path deviceDir = root_ / "devices" / device;
    fs::create_directory_symlink(fs::relative(driverDir, deviceDir), deviceDir / "driver");
  }

  void AddUart(const std::string& name, const std::string& device, const std::string& type) {
    WriteFile(AddTty(name, device) / "type", type + "\n");
    BindDriver(device, "serial");
  }

  // A USB serial adapter on hub port `hubPort` (usb1/1-<hubPort>) with the
  // USB descriptor's vendor, product and serial number.
  void AddUsbPort(const std::string& name, int hubPort, const std::string& vendor,
                  const std::string& product, const std::string& serial) {
    const std::string usb = "usb1/1-" + std::to_string(hubPort);
    const std::string device = usb + "/1-" + std::to_string(hubPort) + ":1.0/" + name;
    AddTty(name, device);
    BindDriver(device, "ftdi_sio");
    WriteFile(root_ / "devices" / usb / "idVendor", vendor + "\n");
    WriteFile(root_ / "devices" / usb / "idProduct", product + "\n");
    WriteFile(root_ / "devices" / usb / "serial", serial + "\n");
  }

 protected:
  std::filesystem::path root_;
};

}  // namespace testing_support
