// The Linux USB host (libudev + libusb) against virtual devices under umockdev.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>

#include "platform/usb/usb_host.hpp"
#include "usb_testbed.hpp"

namespace tolmi::platform::usb {
namespace {

using testing::Bytes;
using testing::UsbFault;
using testing::UsbTestbed;
using testing::VirtualUsbDevice;

class UsbHostIntegration : public ::testing::Test {
 protected:
  // One testbed serves every test, so TearDown removes the devices each test added.
  UsbTestbed& testbed = UsbTestbed::instance();
  void TearDown() override { testbed.remove_all_devices(); }

  // Lists through the real host and returns the record whose device_id is the testbed path. A
  // missing device records a failure and returns an empty record.
  DeviceRecord listed(const std::string& path) {
    auto devices = system_usb_host().list_usb_devices();
    EXPECT_TRUE(devices.has_value()) << devices.error();
    for (const DeviceRecord& record : *devices) {
      if (record.device_id == path) return record;
    }
    ADD_FAILURE() << "not listed: " << path;
    return {};
  }
};

TEST_F(UsbHostIntegration, ListsDevicesWithIdsClassAndTexts) {
  const std::string printer = testbed.add_device({.vendor_id = 0x04b8,
                                                  .product_id = 0x0e15,
                                                  .device_class = 7,
                                                  .product = "TM-T20",
                                                  .manufacturer = "Maker",
                                                  .serial_number = "SN 1"});
  // Texts left out must come back as nullopt rather than empty strings, and an unset class must
  // read as 0.
  const std::string bare = testbed.add_device(
      {.vendor_id = 0xffff, .product_id = 0x0001, .product = {}, .manufacturer = {}});

  DeviceRecord record = listed(printer);
  EXPECT_EQ(record.vendor_id, 0x04b8);
  EXPECT_EQ(record.product_id, 0x0e15);
  EXPECT_EQ(record.device_class, 7);
  EXPECT_EQ(record.product, "TM-T20");
  EXPECT_EQ(record.manufacturer, "Maker");
  EXPECT_EQ(record.serial_number, "SN 1");

  DeviceRecord other = listed(bare);
  EXPECT_EQ(other.vendor_id, 0xffff);
  EXPECT_EQ(other.device_class, 0);
  EXPECT_EQ(other.product, std::nullopt);
  EXPECT_EQ(other.manufacturer, std::nullopt);
  EXPECT_EQ(other.serial_number, std::nullopt);
}

TEST_F(UsbHostIntegration, OpensAndReadsDescriptorsClaimsAndWrites) {
  VirtualUsbDevice device;
  // The default device already carries one configuration set, so this one is the second compared
  // below.
  device.configurations.push_back(testing::printer_configuration(2, 0x03, 0x84));
  const std::string path = testbed.add_device(device);

  auto opened = system_usb_host().open_usb_device(listed(path));
  ASSERT_TRUE(opened.has_value()) << opened.error();
  auto sets = (*opened)->configuration_descriptors();
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0], device.configurations[0]);
  EXPECT_EQ(sets[1], device.configurations[1]);
  // The device reports configuration 1 as active.
  EXPECT_EQ((*opened)->active_configuration(), 1);
  EXPECT_EQ((*opened)->interface_numbers(), std::vector<std::uint8_t>{0});

  // Claiming interface 0 unbinds the kernel driver, as the driver log shows.
  ASSERT_TRUE((*opened)->claim_interface(0).has_value());
  EXPECT_FALSE(testbed.kernel_driver(path).driver_bound);

  // Each byte is i*7 cut to a byte, so a lost, repeated or reordered chunk changes what the
  // testbed records.
  Bytes big(40000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  const Bytes small = {0x1B, 0x40};
  EXPECT_TRUE((*opened)->bulk_out(0x01, small).has_value());
  // An empty write succeeds and is recorded as a transfer of its own.
  EXPECT_TRUE((*opened)->bulk_out(0x01, {}).has_value());
  EXPECT_TRUE((*opened)->bulk_out(0x01, big).has_value());
  // Each call shows up as one whole transfer, the 40,000-byte one included.
  EXPECT_EQ(testbed.out_transfers(path), (std::vector<Bytes>{small, {}, big}));

  // Closing the handle releases the interface and reattaches the driver, and the log counts one of
  // each.
  opened->reset();
  const auto log = testbed.kernel_driver(path);
  EXPECT_TRUE(log.driver_bound);
  EXPECT_EQ(log.driver_detaches, 1);
  EXPECT_EQ(log.driver_attaches, 1);
  EXPECT_EQ(log.claims, 1);
  EXPECT_EQ(log.releases, 1);
}

TEST_F(UsbHostIntegration, LeavesOutConfigurationSetsThatFailOrAreMalformed) {
  VirtualUsbDevice device;
  Bytes too_long = testing::printer_configuration(2);
  too_long[2] = 0xFF;  // wTotalLength beyond the bytes the device returns
  device.configurations = {testing::printer_configuration(1), too_long,
                           testing::printer_configuration(3)};
  const std::string path = testbed.add_device(device);
  // Makes the read of the third set fail; with the second malformed, only the first set remains.
  testbed.fail_configuration_read(path, 2);

  auto opened = system_usb_host().open_usb_device(listed(path));
  ASSERT_TRUE(opened.has_value()) << opened.error();
  ASSERT_EQ((*opened)->configuration_descriptors().size(), 1u);
  EXPECT_EQ((*opened)->configuration_descriptors()[0], device.configurations[0]);
}

TEST_F(UsbHostIntegration, UnconfiguredDeviceListsNoInterfaces) {
  // Configuration 0 means unconfigured, so there are no interfaces to list.
  const std::string path = testbed.add_device({.active_configuration = 0});
  auto opened = system_usb_host().open_usb_device(listed(path));
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ((*opened)->active_configuration(), 0);
  EXPECT_TRUE((*opened)->interface_numbers().empty());
}

TEST_F(UsbHostIntegration, OpenAndClaimFailuresCarryLibraryTexts) {
  const std::string path = testbed.add_device({});
  DeviceRecord record = listed(path);
  // The record outlives the device, so opening from it gets the library's no-device text.
  testbed.remove_device(path);
  auto gone = system_usb_host().open_usb_device(record);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), "No such device (it may have been disconnected)");

  const std::string busy = testbed.add_device({});
  // The next claim on this device fails with EBUSY, whose library text is "Resource busy".
  testbed.fail_claim(busy, EBUSY);
  auto opened = system_usb_host().open_usb_device(listed(busy));
  ASSERT_TRUE(opened.has_value()) << opened.error();
  auto claim = (*opened)->claim_interface(0);
  ASSERT_FALSE(claim.has_value());
  EXPECT_EQ(claim.error(), "Resource busy");
}

TEST_F(UsbHostIntegration, TransferFaultsMapToTransferErrors) {
  struct Case {
    UsbFault fault;
    TransferError expected;
  };
  // Each fault maps to one TransferError: a stall to Pipe, a protocol error to Io and an unplug to
  // NoDevice.
  for (const Case& c : {Case{UsbFault::Stall, TransferError::Pipe},
                        Case{UsbFault::ProtocolError, TransferError::Io},
                        Case{UsbFault::Unplug, TransferError::NoDevice}}) {
    const std::string path = testbed.add_device({});
    auto opened = system_usb_host().open_usb_device(listed(path));
    ASSERT_TRUE(opened.has_value()) << opened.error();
    ASSERT_TRUE((*opened)->claim_interface(0).has_value());
    // Only the second transfer on the device fails.
    testbed.fail_out_transfer(path, 2, c.fault);
    const Bytes bytes = {1, 2, 3};
    EXPECT_TRUE((*opened)->bulk_out(0x01, bytes).has_value());
    auto failed = (*opened)->bulk_out(0x01, bytes);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), c.expected);
    // The failed transfer is not recorded; only the first one is.
    EXPECT_EQ(testbed.out_transfers(path), std::vector<Bytes>{bytes});
    // Closing and removing inside the loop lets each case start with a fresh device, because
    // TearDown runs only once, after the whole loop.
    opened->reset();
    testbed.remove_device(path);
  }
}

TEST_F(UsbHostIntegration, UnplugWhileATransferIsInFlight) {
  const std::string path = testbed.add_device({});
  auto opened = system_usb_host().open_usb_device(listed(path));
  ASSERT_TRUE(opened.has_value()) << opened.error();
  ASSERT_TRUE((*opened)->claim_interface(0).has_value());
  // The first transfer is held in flight until something releases it, here the unplug.
  testbed.hold_out_transfer(path, 1);
  const Bytes bytes = {0x1D, 0x56, 0x41, 0x00};
  // Sent on another thread, so this one can unplug while the first transfer blocks.
  auto sending = std::async(std::launch::async, [&] {
    auto first = (*opened)->bulk_out(0x01, bytes);
    auto second = (*opened)->bulk_out(0x01, bytes);
    return std::pair(first, second);
  });
  // Waits until the transfer is actually held, so the unplug lands while it is in flight; 30
  // seconds bounds a hang.
  ASSERT_TRUE(testbed.wait_for_held_transfer(path, std::chrono::seconds(30)));
  testbed.unplug(path);
  auto [first, second] = sending.get();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), TransferError::NoDevice);
  // The write issued after the unplug fails in the same way.
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), TransferError::NoDevice);
  // Nothing reached the device, the held transfer included.
  EXPECT_TRUE(testbed.out_transfers(path).empty());
}

}  // namespace
}  // namespace tolmi::platform::usb
