// USB details from a Windows device instance id.
#include <gtest/gtest.h>

#include "link/port_discovery.h"

namespace devlink {
namespace {

TEST(InstanceIdTest, TakesIdsAndOnlyTheDevicesOwnSerialNumber) {
  struct Case {
    const char* id;
    const char* vendor;
    const char* product;
    const char* serial;
  };
  const Case cases[] = {
      {"USB\\VID_0403&PID_6001\\A600XYZ", "0403", "6001", "A600XYZ"},
      {"usb\\vid_10c4&pid_ea60\\0001", "10C4", "EA60", "0001"},
      // Made up by Windows for a device without a serial number.
      {"USB\\VID_067B&PID_2303\\5&2F4AC1D&0&2", "067B", "2303", ""},
      // A composite device's interface: no serial number last.
      {"USB\\VID_2341&PID_0043&MI_00\\6&1A2B3C&0&0000", "2341", "0043", ""},
      {"FTDIBUS\\VID_0403+PID_6001+A600XYZA\\0000", "0403", "6001", ""},
      {"ACPI\\PNP0501\\1", "", "", ""},
      {"USB\\VID_04", "", "", ""},
      {"USB\\VID_XYZW&PID_0001\\1", "", "", ""},
  };
  for (const Case& c : cases) {
    PortInfo port;
    FillFromInstanceId(c.id, port);
    EXPECT_EQ(port.usbVendorId, c.vendor) << c.id;
    EXPECT_EQ(port.usbProductId, c.product) << c.id;
    EXPECT_EQ(port.serialNumber, c.serial) << c.id;
  }
}

TEST(InstanceIdTest, ComPortsSortWithTheirNumbersAsNumbers) {
  std::vector<PortInfo> ports(3);
  ports[0].name = "COM10";
  ports[1].name = "COM2";
  ports[2].name = "COM1";
  SortByName(ports);
  EXPECT_EQ(ports[0].name, "COM1");
  EXPECT_EQ(ports[1].name, "COM2");
  EXPECT_EQ(ports[2].name, "COM10");
}

}  // namespace
}  // namespace devlink
