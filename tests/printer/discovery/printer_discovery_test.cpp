// The discovery commands over the in-memory host: which devices are printers, what is copied
// into the records, and that every opened device is closed again.
#include "printer/discovery/printer_discovery.hpp"

#include <ostream>

#include <gtest/gtest.h>

#include "fake_usb_host.hpp"

namespace tolmi::discovery {
namespace {

using testing::Bytes;
using testing::FakeUsbHost;
using testing::InterfaceSpec;
using testing::VirtualUsbDevice;

// Forwards to the shared descriptor builder; `value` is the configuration value that a device's
// active-configuration setting refers to.
Bytes configuration(std::uint8_t value, std::vector<InterfaceSpec> interfaces) {
  return testing::configuration_descriptor(value, interfaces);
}

// An interface that these tests use to fill a configuration so that the configuration has no
// printer interface.
const InterfaceSpec KEYBOARD{
    .interface_class = 3, .interface_subclass = 1, .interface_protocol = 1};

// Only the class and the configuration descriptors are set; the ids and texts keep
// VirtualUsbDevice's defaults.
VirtualUsbDevice device_with(std::uint8_t device_class, std::vector<Bytes> configurations) {
  return VirtualUsbDevice{.device_class = device_class, .configurations = configurations};
}

struct PrinterTestCase {
  const char* name;
  VirtualUsbDevice device;
  bool printer;
  // The number of opens that is_usb_printer is expected to make, checked through the host's
  // per-device open count.
  int opens;  // how often the test opened the device
};
void PrintTo(const PrinterTestCase& c, std::ostream* os) {
  *os << c.name;
}

class IsUsbPrinterTest : public ::testing::TestWithParam<PrinterTestCase> {};

// The host holds exactly one device, so the single listed record is that device. An open_devices()
// count of zero afterwards means every open that the check made was closed again.
TEST_P(IsUsbPrinterTest, DecidesOnClassThenInterfaces) {
  FakeUsbHost host;
  const std::string id = host.add_device(GetParam().device);
  const auto records = host.list_usb_devices();
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(is_usb_printer(host, records->front()), GetParam().printer);
  EXPECT_EQ(host.open_count(id), GetParam().opens);
  EXPECT_EQ(host.open_devices(), 0);
}

// Class 7 is answered from the record alone. Class 0 is opened once so that its configurations can
// be scanned. Classes 0xEF, 0xFF and 3 are rejected without an open, even with a printer
// configuration. An InterfaceSpec that sets only an alternate setting keeps its default class
// fields, and the alternate-setting case expects those fields to count as a printer interface.
INSTANTIATE_TEST_SUITE_P(
    Cases, IsUsbPrinterTest,
    ::testing::Values(
        PrinterTestCase{"ClassSevenNotOpened", device_with(7, {configuration(1, {KEYBOARD})}), true,
                        0},
        PrinterTestCase{"ClassZeroWithPrinterInterface",
                        device_with(0, {testing::printer_configuration()}), true, 1},
        PrinterTestCase{"ClassZeroKeyboard", device_with(0, {configuration(1, {KEYBOARD})}), false,
                        1},
        PrinterTestCase{
            "ClassZeroPrinterOnlyInSecondConfiguration",
            device_with(0, {configuration(1, {KEYBOARD}), testing::printer_configuration(2)}), true,
            1},
        PrinterTestCase{"ClassZeroPrinterOnlyInAlternateSetting",
                        device_with(0, {configuration(1, {KEYBOARD, {.alternate_setting = 1}})}),
                        true, 1},
        PrinterTestCase{"CompositeClassNeverListed",
                        device_with(0xEF, {testing::printer_configuration()}), false, 0},
        PrinterTestCase{"VendorClassNeverListed",
                        device_with(0xFF, {testing::printer_configuration()}), false, 0},
        PrinterTestCase{"OtherClassNeverListed", device_with(3, {testing::printer_configuration()}),
                        false, 0},
        PrinterTestCase{"ClassZeroWithoutConfigurations", device_with(0, {}), false, 1}),
    [](const ::testing::TestParamInfo<PrinterTestCase>& info) { return info.param.name; });

// Both devices hold a keyboard configuration and then a printer configuration. The second argument
// to fail_configuration_read is the position in that list: the first device loses its printer set
// and is not a printer, and the second loses only its keyboard set and still is one.
TEST(IsUsbPrinter, UnreadableConfigurationDoesNotCountButOthersDo) {
  FakeUsbHost host;
  const std::string only_printer_unreadable = host.add_device(
      device_with(0, {configuration(1, {KEYBOARD}), testing::printer_configuration(2)}));
  host.fail_configuration_read(only_printer_unreadable, 1);
  const std::string other_unreadable = host.add_device(
      device_with(0, {configuration(1, {KEYBOARD}), testing::printer_configuration(2)}));
  host.fail_configuration_read(other_unreadable, 0);
  const auto records = host.list_usb_devices();
  ASSERT_TRUE(records.has_value());
  EXPECT_FALSE(is_usb_printer(host, (*records)[0]));
  EXPECT_TRUE(is_usb_printer(host, (*records)[1]));
}

// The first device is class 7, so it is kept without an open and its texts come straight from the
// record. The keyboard is scanned and dropped. The device that refuses to open cannot be checked,
// so it is left out rather than reported. The last device repeats the first one's ids and is still
// listed, with absent texts.
TEST(ListUsbPrinters, KeepsOrderAndDuplicatesCopiesTextsAndSkipsUnopenable) {
  FakeUsbHost host;
  host.add_device({.vendor_id = 0x0416,
                   .product_id = 0x5011,
                   .device_class = 7,
                   .product = "First",
                   .manufacturer = "Maker",
                   .serial_number = "A1"});
  host.add_device({.vendor_id = 0x046D,
                   .product_id = 0xC31C,
                   .configurations = {configuration(1, {KEYBOARD})}});
  const std::string locked = host.add_device({.vendor_id = 0x04B8, .product_id = 0x0202});
  host.refuse_open(locked, "Access denied (insufficient permissions)");
  host.add_device({.vendor_id = 0x0416,
                   .product_id = 0x5011,
                   .device_class = 0,
                   .product = std::nullopt,
                   .manufacturer = std::nullopt});

  // PrinterInfo fields in order: vendor id, product id, product name, manufacturer, serial number.
  const std::vector<PrinterInfo> printers = list_usb_printers(host);
  EXPECT_EQ(printers, (std::vector<PrinterInfo>{{0x0416, 0x5011, "First", "Maker", "A1"},
                                                {0x0416, 0x5011, {}, {}, {}}}));
  // Even the devices that were dropped or refused must not stay open.
  EXPECT_EQ(host.open_devices(), 0);
}

// Both an empty host and a failed listing yield an empty list. The failure is not reported, even
// though a class 7 device is attached.
TEST(ListUsbPrinters, EmptyWhenNothingAttachedOrListingFails) {
  FakeUsbHost host;
  EXPECT_EQ(write_printer_list(list_usb_printers(host)), "[]");
  host.add_device({.device_class = 7});
  host.fail_listing("No such file or directory");
  EXPECT_EQ(write_printer_list(list_usb_printers(host)), "[]");
}

// detect_printer matches on the ids in listing order and never checks whether the device is a
// printer. It reports the product text of the first match only, so the second device's "Second" is
// never seen.
TEST(DetectPrinter, FirstDeviceWithBothIdsWithoutOpeningAny) {
  FakeUsbHost host;
  const std::string keyboard = host.add_device({.vendor_id = 0x046D,
                                                .product_id = 0xC31C,
                                                .product = "USB Keyboard",
                                                .configurations = {configuration(1, {KEYBOARD})}});
  const std::string first =
      host.add_device({.vendor_id = 0x0416, .product_id = 0x5011, .product = std::nullopt});
  const std::string second =
      host.add_device({.vendor_id = 0x0416, .product_id = 0x5011, .product = "Second"});
  host.add_device({.vendor_id = 0, .product_id = 0x5011, .product = "Zero vendor"});

  struct Case {
    std::uint16_t vendor_id, product_id;
    DetectResult expected;
  };
  // The second row finds the first of the two matching devices, whose product text is absent. The
  // last row shows that a zero vendor id can match like any other id.
  const Case cases[] = {
      {0x046D, 0xC31C, {true, "USB Keyboard"}},  // not a printer: still found
      {0x0416, 0x5011, {true, std::nullopt}},    // the first of two, without product text
      {0x0416, 0x5012, {false, std::nullopt}},
      {0x0000, 0x0000, {false, std::nullopt}},  // zero ids are ordinary ids
      {0x0000, 0x5011, {true, "Zero vendor"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detect_printer(host, c.vendor_id, c.product_id), c.expected)
        << c.vendor_id << ":" << c.product_id;
  }
  // Every lookup answered from the listing alone, so no device was opened.
  for (const std::string& id : {keyboard, first, second}) EXPECT_EQ(host.open_count(id), 0);
}

// A listing failure reads as "not found" instead of an error, and the written JSON keeps both
// keys.
TEST(DetectPrinter, NothingFoundWhenListingFails) {
  FakeUsbHost host;
  host.add_device({.vendor_id = 1, .product_id = 2});
  host.fail_listing("No such file or directory");
  EXPECT_EQ(write_detect_result(detect_printer(host, 1, 2)),
            R"({"found":false,"product_name":null})");
}

}  // namespace
}  // namespace tolmi::discovery
