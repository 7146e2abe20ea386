#pragma once
// An in-memory USB host for unit tests: virtual devices in a listing order of the test's
// choosing, a record of every bulk transfer, scripted faults and a scripted hot-plug stream.
// Thread-safe: a test may push hot-plug events from one thread while another waits.
//
//   tolmi::testing::FakeUsbHost host;
//   const std::string printer = host.add_device({.vendor_id = 0x0416, .product_id = 0x5011});
//   host.fail_transfer(printer, 3, platform::usb::TransferError::NoDevice);
//   ... code under test with `host` as its UsbHost& ...
//   host.delivered(printer);  // the bytes of each transfer that succeeded, in order
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/usb/usb_host.hpp"
#include "usb_descriptors.hpp"

namespace tolmi::testing {

struct RecordedTransfer {
  std::uint8_t endpoint = 0;
  Bytes bytes = {};
  std::optional<platform::usb::TransferError> error = std::nullopt;  // set when the transfer failed
};

class FakeUsbHost final : public platform::usb::UsbHost {
 public:
  FakeUsbHost();
  ~FakeUsbHost() override;

  // --- Devices --------------------------------------------------------------------------
  // Appends a device to the listing and gives its device id ("fake-1", "fake-2", ...), which
  // its record carries as `device_id`.
  std::string add_device(const VirtualUsbDevice& device);
  // Takes the device out of the listing; a device opened before stays usable in memory.
  void remove_device(const std::string& device_id);

  // --- Scripted faults ------------------------------------------------------------------
  // Every listing fails with `text` (std::nullopt: listings succeed again).
  void fail_listing(std::optional<std::string> text);
  // Opening the device fails with `text`.
  void refuse_open(const std::string& device_id, std::string text);
  // Claiming any interface of the device fails with `text`.
  void fail_claim(const std::string& device_id, std::string text);
  // Bulk transfer `number` to the device fails with `error`; transfers are counted from 1
  // over the device's whole life, across opens.
  void fail_transfer(const std::string& device_id, std::size_t number,
                     platform::usb::TransferError error);
  // The configuration set of this index is left out of what the opened device holds, as
  // when its read fails.
  void fail_configuration_read(const std::string& device_id, std::uint8_t index);
  // The interface numbers the host lists for the active configuration, in place of those
  // found in its descriptor set.
  void override_interface_numbers(const std::string& device_id, std::vector<std::uint8_t> numbers);
  // Registering a hot-plug watch fails with `text`.
  void fail_hotplug(std::string text);

  // Off: transfers are counted but their bytes not kept (for benchmarks).
  void set_recording(bool on);

  // --- Hot-plug stream: events are handed out in push order to the watch ----------------
  void push_hotplug_event(platform::usb::HotplugEvent event);
  void end_hotplug_stream();

  // --- Records --------------------------------------------------------------------------
  std::vector<RecordedTransfer> transfers(const std::string& device_id) const;  // every attempt
  std::vector<Bytes> delivered(const std::string& device_id) const;  // successful ones' bytes
  std::size_t transfer_count(const std::string& device_id) const;    // every attempt
  int open_count(const std::string& device_id) const;                // successful opens
  int open_devices() const;                                          // opened and not yet closed
  std::vector<std::uint8_t> claimed_interfaces(const std::string& device_id) const;  // now
  int claim_count(const std::string& device_id) const;    // successful claims
  int release_count(const std::string& device_id) const;  // releases, explicit or on close
  int hotplug_watches() const;                            // watches registered and alive

  // --- UsbHost --------------------------------------------------------------------------
  std::expected<std::vector<platform::usb::DeviceRecord>, std::string> list_usb_devices() override;
  std::expected<std::unique_ptr<platform::usb::OpenedDevice>, std::string> open_usb_device(
      const platform::usb::DeviceRecord& device) override;
  std::expected<std::unique_ptr<platform::usb::HotplugWatch>, std::string> watch_usb_hotplug()
      override;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace tolmi::testing
