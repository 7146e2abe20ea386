// Printing through the real libudev and libusb code against virtual printers under umockdev.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "escpos_decoder.hpp"
#include "fake_usb_host.hpp"
#include "printer/receipt/receipt_layout.hpp"
#include "printer/receipt/test_page.hpp"
#include "usb_testbed.hpp"

namespace tolmi::receipt {
namespace {

using platform::usb::system_usb_host;
using testing::Bytes;
using testing::InterfaceSpec;
using testing::UsbFault;
using testing::UsbTestbed;
using testing::VirtualUsbDevice;

// Vendor and product ids of the virtual printer; every print call in this file looks the printer
// up by this pair.
constexpr std::uint16_t VENDOR = 0x0fe6;
constexpr std::uint16_t PRODUCT = 0x811e;
// Fixed clock for the test page, so the reference transfers from the in-memory host and those from
// the testbed carry the same time text and compare byte for byte.
const LocalTimeSource FIXED_TIME = [] { return std::string("2025-03-01 09:05:07"); };

// A receipt large enough to need many transfers: 30 lines of 1.25 at 199 cents, each rounded to a
// line total of 249, so the total is 30 × 249 = 7470, split into a base of 6174 and VAT of 1296.
ReceiptData fiscal_receipt() {
  ReceiptData data;
  data.company_name = "UAB \xC5\xA0viesa";  // Šviesa
  data.company_code = "300000001";
  data.receipt_number = "A-17";
  data.date = "2025-03-01 10:15";
  data.lang = "lt";
  for (int i = 0; i < 30; ++i) {
    data.lines.push_back({.description = "Prek\xC4\x97 " + std::to_string(i),
                          .quantity = 1.25,
                          .unit_price = 199,
                          .vat_rate = 21,
                          .line_total = 249});
  }
  data.subtotal = 6174;
  data.total = 7470;
  data.total_rounded = 7470;
  data.vat_summary = {{.rate = 21, .base = 6174, .vat = 1296, .total = 7470}};
  // The QR data is a prefix plus 2000 digits, which is long but still under the 7089-byte limit
  // checked in the layout tests.
  data.fiscal = FiscalData{.document_number = 1234567,
                           .cash_register_no = "KA-0001",
                           .signature_formatted = "ABCD-EFGH",
                           .hash_formatted = "0123-4567",
                           .qr_url = "https://fiscal.example/check?id=" + std::string(2000, '7')};
  return data;
}

// What the printer must receive: the same receipt printed over the in-memory host.
std::vector<Bytes> expected_transfers(const ReceiptData& data) {
  // Each call gets a fresh in-memory host, so the returned list holds only this one print; an
  // EXPECT failure here is reported, but whatever was delivered is still returned.
  testing::FakeUsbHost fake;
  const std::string id = fake.add_device({.vendor_id = VENDOR, .product_id = PRODUCT});
  EXPECT_TRUE(print_receipt(fake, data, VENDOR, PRODUCT).has_value());
  return fake.delivered(id);
}

// Same reference path as expected_transfers, for the test page with the company name and clock
// used by the tests below.
std::vector<Bytes> expected_test_page() {
  testing::FakeUsbHost fake;
  const std::string id = fake.add_device({.vendor_id = VENDOR, .product_id = PRODUCT});
  EXPECT_TRUE(print_test_page(fake, VENDOR, PRODUCT, "Example Ltd", FIXED_TIME).has_value());
  return fake.delivered(id);
}

// Fixture over the process-wide testbed singleton; TearDown removes every virtual device so each
// test starts with no printer attached.
class PrintingIntegration : public ::testing::Test {
 protected:
  UsbTestbed& testbed = UsbTestbed::instance();
  void TearDown() override { testbed.remove_all_devices(); }
  std::string add_printer() {
    // Device class 7 is the USB printer class; the ids match VENDOR and PRODUCT so the print calls
    // find this device.
    return testbed.add_device({.vendor_id = VENDOR, .product_id = PRODUCT, .device_class = 7});
  }
};

// The same printing code over the real host must deliver exactly the transfers the in-memory host
// records, 25 of them for the test page.
TEST_F(PrintingIntegration, TestPageArrivesAsItsTwentyFiveTransfers) {
  const std::string printer = add_printer();
  auto result = print_test_page(system_usb_host(), VENDOR, PRODUCT, "Example Ltd", FIXED_TIME);
  ASSERT_TRUE(result.has_value()) << result.error();
  const auto transfers = testbed.out_transfers(printer);
  EXPECT_EQ(transfers.size(), 25u);
  EXPECT_EQ(transfers, expected_test_page());
  // The printer driver was detached for the claim and given back afterwards.
  const auto driver = testbed.kernel_driver(printer);
  EXPECT_TRUE(driver.driver_bound);
  EXPECT_EQ(driver.driver_detaches, 1);
  EXPECT_EQ(driver.driver_attaches, 1);
  EXPECT_EQ(driver.releases, 1);
}

// Beyond byte equality with the in-memory reference, the ESC/POS decoder must read the transfers
// back, find the whole QR payload intact and see the cut as the last item.
TEST_F(PrintingIntegration, FiscalReceiptArrivesWholeAndInOrder) {
  const std::string printer = add_printer();
  const ReceiptData data = fiscal_receipt();
  auto result = print_receipt(system_usb_host(), data, VENDOR, PRODUCT);
  ASSERT_TRUE(result.has_value()) << result.error();
  const auto transfers = testbed.out_transfers(printer);
  EXPECT_EQ(transfers, expected_transfers(data));
  auto printout = testing::decode_escpos(transfers);
  ASSERT_TRUE(printout.has_value()) << printout.error();
  const auto qr = std::find_if(
      printout->items.begin(), printout->items.end(),
      [](const auto& item) { return item.kind == testing::PrintedItem::Kind::QrCode; });
  ASSERT_NE(qr, printout->items.end());
  EXPECT_EQ(qr->qr.data, *data.fiscal->qr_url);
  EXPECT_EQ(printout->items.back().kind, testing::PrintedItem::Kind::Cut);
}

TEST_F(PrintingIntegration, NoDeviceWithTheIds) {
  // A device with the neighbouring product id is attached so enumeration is not empty, yet nothing
  // matches; both entry points report the same open error.
  testbed.add_device({.vendor_id = VENDOR, .product_id = PRODUCT + 1, .device_class = 7});
  auto page = print_test_page(system_usb_host(), VENDOR, PRODUCT, "x", FIXED_TIME);
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error(), "Failed to open USB printer: IO error: USB device not found");
  auto receipt = print_receipt(system_usb_host(), fiscal_receipt(), VENDOR, PRODUCT);
  ASSERT_FALSE(receipt.has_value());
  EXPECT_EQ(receipt.error(), "Failed to open USB printer: IO error: USB device not found");
}

TEST_F(PrintingIntegration, FirstInterfaceWithoutBulkIn) {
  // 0x01 and 0x02 are OUT endpoint addresses and 0x83 is IN (bit 7 set), so only interface 1 has
  // both directions; the expected error shows the open does not move on to it.
  const std::vector<InterfaceSpec> interfaces = {
      {.number = 0, .endpoints = {{.address = 0x01}}},
      {.number = 1, .endpoints = {{.address = 0x02}, {.address = 0x83}}},
  };
  const std::string printer =
      testbed.add_device({.vendor_id = VENDOR,
                          .product_id = PRODUCT,
                          .configurations = {testing::configuration_descriptor(1, interfaces)}});
  auto result = print_test_page(system_usb_host(), VENDOR, PRODUCT, "x", FIXED_TIME);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "Failed to open USB printer: IO error: no suitable input or output endpoints found "
            "for USB device");
  // Nothing was sent and no interface was claimed, because the failure comes before the claim.
  EXPECT_TRUE(testbed.out_transfers(printer).empty());
  EXPECT_EQ(testbed.kernel_driver(printer).claims, 0);
}

TEST_F(PrintingIntegration, UnplugWhileTheQueueIsSent) {
  const std::string printer = add_printer();
  // The twelfth OUT transfer is held back, so printing blocks there after eleven have gone out.
  testbed.hold_out_transfer(printer, 12);
  // Printing runs on its own thread because it blocks on the held transfer while this thread
  // unplugs the device; get() waits for it to finish.
  auto printing = std::async(std::launch::async, [] {
    return print_test_page(system_usb_host(), VENDOR, PRODUCT, "Example Ltd", FIXED_TIME);
  });
  // Unplugging before the transfer is actually held would hit a different point in the sequence;
  // the 60-second bound keeps a hang from stalling the run.
  ASSERT_TRUE(testbed.wait_for_held_transfer(printer, std::chrono::seconds(60)));
  testbed.unplug(printer);
  auto result = printing.get();
  ASSERT_FALSE(result.has_value());
  // The held transfer fails with the disconnect, and the error is reported under the cut step;
  // only the first 11 reference transfers reached the device.
  EXPECT_EQ(result.error(), "Cut error: IO error: device disconnected");
  auto expected = expected_test_page();
  expected.resize(11);
  EXPECT_EQ(testbed.out_transfers(printer), expected);
}

TEST_F(PrintingIntegration, EndpointStall) {
  const std::string printer = add_printer();
  // The twentieth transfer stalls, so 19 reach the device and the error comes back with the
  // build-receipt prefix.
  testbed.fail_out_transfer(printer, 20, UsbFault::Stall);
  auto result = print_receipt(system_usb_host(), fiscal_receipt(), VENDOR, PRODUCT);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Failed to build receipt: IO error: endpoint STALL condition");
  auto expected = expected_transfers(fiscal_receipt());
  expected.resize(19);
  EXPECT_EQ(testbed.out_transfers(printer), expected);
  // Released on the error path too: the driver is back.
  EXPECT_TRUE(testbed.kernel_driver(printer).driver_bound);

  // The printer still works for the next command.
  ASSERT_TRUE(print_test_page(system_usb_host(), VENDOR, PRODUCT, "Example Ltd", FIXED_TIME));
  // The testbed keeps one log per device across prints: 19 from the failed receipt plus 25 for the
  // test page.
  EXPECT_EQ(testbed.out_transfers(printer).size(), 19u + 25u);
}

}  // namespace
}  // namespace tolmi::receipt
