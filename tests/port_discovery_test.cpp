/*
 * Builds a made sysfs tree for a case, runs ListSerialPorts over its tty class folder and compares
 * the names, their order and the USB details with what was put in. The fixture derives from
 * FakeSysfs, so cases call its helpers directly, and gtest makes a new fixture for each TEST_F, so
 * nothing carries over. The name order is tested without a tree.
 */
#include "link/port_discovery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fake_sysfs.h"

namespace devlink {
namespace {

namespace fs = std::filesystem;

class PortDiscoveryTest : public ::testing::Test, protected testing_support::FakeSysfs {};

std::vector<std::string> Names(const std::vector<PortInfo>& ports) {
  std::vector<std::string> names;
  for (const PortInfo& port : ports) names.push_back(port.name);
  return names;
}

TEST_F(PortDiscoveryTest, ListsPortsWithADriverInNaturalOrder) {
  // Added out of order, so that the expected list must come from sorting and not from the order of
  // creation.
  AddUart("ttyS10", "pnp0/00:0a", "4");
  AddUart("ttyS2", "pnp0/00:02", "4");
  AddUart("ttyS0", "pnp0/00:05", "4");
  AddUart("ttyS1", "platform/serial8250", "0");  // placeholder: no UART there
  AddTty("ttyUSB0", "usb1/1-1/1-1:1.0/ttyUSB0");
  BindDriver("usb1/1-1/1-1:1.0/ttyUSB0", "ftdi_sio");
  AddTty("ttyACM0", "usb1/1-2/1-2:1.0");
  BindDriver("usb1/1-2/1-2:1.0", "cdc_acm");
  AddTty("ttyGS0", "gadget");  // a device, but no driver bound
  AddTty("tty0", "");
  AddTty("ptmx", "");

  EXPECT_EQ(Names(ListSerialPorts(ClassTty())),
            (std::vector<std::string>{"ttyACM0", "ttyS0", "ttyS2", "ttyS10", "ttyUSB0"}));
}

TEST_F(PortDiscoveryTest, FillsUsbDetailsFromTheUsbDeviceAndNothingForAUart) {
  AddTty("ttyUSB0", "usb1/1-1/1-1:1.0/ttyUSB0");
  BindDriver("usb1/1-1/1-1:1.0/ttyUSB0", "ftdi_sio");
  // The strings belong to the USB device 1-1, two folders above the port's own device, so the
  // lookup has to climb to find them.
  const fs::path usb = root_ / "devices" / "usb1" / "1-1";
  WriteFile(usb / "idVendor", "0403\n");
  WriteFile(usb / "idProduct", "6001\n");
  WriteFile(usb / "manufacturer", "  FTDI \n");
  WriteFile(usb / "product", "FT232R USB UART\n");
  // No serial number file: the field stays empty.
  AddUart("ttyS0", "pnp0/00:05", "4");

  const std::vector<PortInfo> ports = ListSerialPorts(ClassTty());
  // Stops here on a mismatch, because the indexes below rely on it: the UART sorts first although
  // it was added last.
  ASSERT_EQ(Names(ports), (std::vector<std::string>{"ttyS0", "ttyUSB0"}));
  const PortInfo& usbPort = ports[1];
  EXPECT_EQ(usbPort.usbVendorId, "0403");
  EXPECT_EQ(usbPort.usbProductId, "6001");
  EXPECT_EQ(usbPort.manufacturer, "FTDI");
  EXPECT_EQ(usbPort.product, "FT232R USB UART");
  EXPECT_EQ(usbPort.serialNumber, "");
  const PortInfo& uart = ports[0];
  EXPECT_EQ(uart.usbVendorId + uart.usbProductId + uart.manufacturer + uart.product +
                uart.serialNumber,
            "");
}

// A device names itself; what it says must not steer the terminal.
TEST_F(PortDiscoveryTest, ControlCharactersOfTheUsbStringsAreShownAsQuestionMarks) {
  // Escape, tab and delete become one question mark each, while the printable "[2J" stays.
  AddUsbPort("ttyUSB0", 1, "0403", "6001", "A\x1b[2J\tB\x7f");
  const std::vector<PortInfo> ports = ListSerialPorts(ClassTty());
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0].serialNumber, "A?[2J?B?");
}

TEST_F(PortDiscoveryTest, MissingDirectoryGivesNoPorts) {
  EXPECT_TRUE(ListSerialPorts(root_ / "absent").empty());
  EXPECT_TRUE(ListSerialPorts(ClassTty()).empty());
}

TEST(PortDiscoveryNameOrder, ComparesNumbersAsNumbersAndTextAsText) {
  struct Case {
    const char* less;
    const char* greater;
  };
  // Leading zeros do not count as value (007 is before 10), yet 01 and 1 still get a fixed order.
  // The last pair is too large for a signed 64-bit integer.
  const Case cases[] = {
      {"ttyS2", "ttyS10"},   {"ttyS9", "ttyS10"},     {"ttyACM0", "ttyS0"},
      {"ttyS0", "ttyUSB0"},  {"ttyUSB2", "ttyUSB11"}, {"ttyS", "ttyS0"},
      {"ttyS1", "ttyS1a"},   {"ttyS007", "ttyS10"},   {"ttyS01", "ttyS1"},
      {"ttyS99999999999999999998", "ttyS99999999999999999999"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(PortNameLess(c.less, c.greater)) << c.less << " < " << c.greater;
    EXPECT_FALSE(PortNameLess(c.greater, c.less)) << c.greater << " < " << c.less;
  }
  EXPECT_FALSE(PortNameLess("ttyS3", "ttyS3"));
}

}  // namespace
}  // namespace devlink
