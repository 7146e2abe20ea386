#pragma once
// The USB host layer: the attached USB devices as plain records, opening one to read its
// configuration descriptors, claim an interface and run bulk OUT transfers, and a stream of
// hot-plug events. `UsbHost` is the seam: the program uses `system_usb_host()` (libudev for
// listing and hot-plug, libusb-1.0 for everything that opens a device); unit tests hand the
// printer and discovery code an in-memory fake instead.
//
// Every failure is a value. Listing, opening, claiming and hot-plug registration fail with the
// library's or the system's own text (so a missing access right reads as one); a bulk transfer
// fails with a `TransferError`, whose display text `transfer_error_text` gives.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolmi::platform::usb {

// One attached USB device as the listing reports it, read without opening the device.
struct DeviceRecord {
  std::uint16_t vendor_id = 0;    // idVendor
  std::uint16_t product_id = 0;   // idProduct
  std::uint8_t device_class = 0;  // bDeviceClass
  std::optional<std::string> product =
      std::nullopt;  // product text, absent when the device has none
  std::optional<std::string> manufacturer = std::nullopt;   // manufacturer text, absent when none
  std::optional<std::string> serial_number = std::nullopt;  // serial number text, absent when none

  // Where the backend finds the device again. Opaque to the callers, except that
  // `device_id` also names the device in a `DeviceLeft` hot-plug event.
  std::string device_id = {};       // Linux: the sysfs path of the device
  std::uint8_t bus_number = 0;      // Linux: busnum
  std::uint8_t device_address = 0;  // Linux: devnum

  friend bool operator==(const DeviceRecord&, const DeviceRecord&) = default;
};

// Why a bulk transfer failed, one code per outcome.
enum class TransferError {
  NoDevice,     // the device is gone
  Pipe,         // the endpoint stalled
  Timeout,      // the transfer timed out
  Interrupted,  // the wait was interrupted
  Cancelled,    // the transfer was cancelled
  Io,           // input/output failure on the bus
  Overflow,     // the device sent more than asked for
  Other,        // any other failure
};

// "device disconnected", "endpoint STALL condition", "transfer was cancelled" (Timeout,
// Interrupted, Cancelled), "hardware fault or protocol violation" (Io, Overflow) or
// "unknown error" (Other).
std::string_view transfer_error_text(TransferError error);

// An opened device. Destroying it releases every interface it still has claimed (giving the
// interface back to the kernel driver that held it) and closes the device.
class OpenedDevice {
 public:
  virtual ~OpenedDevice() = default;

  // The configuration descriptor sets, configuration index 0 upwards: each the configuration
  // descriptor with all descriptors that follow it, exactly wTotalLength bytes. A set whose
  // read failed or that is not well formed (shorter than 9 bytes, bLength below 9, type not 2,
  // wTotalLength below bLength or beyond the bytes read) is left out.
  virtual std::span<const std::vector<std::uint8_t>> configuration_descriptors() const = 0;

  // bConfigurationValue of the active configuration; 0 when the device is not configured.
  virtual std::uint8_t active_configuration() const = 0;

  // The interface numbers of the active configuration in the order the library lists them;
  // empty when the device is not configured or lists none.
  virtual std::vector<std::uint8_t> interface_numbers() const = 0;

  // Claims the interface. A kernel driver bound to it (the printer driver) is detached while
  // it is claimed and attached again on release.
  virtual std::expected<void, std::string> claim_interface(std::uint8_t interface_number) = 0;

  // Releases a claimed interface; does nothing for an interface that is not claimed.
  virtual void release_interface(std::uint8_t interface_number) = 0;

  // Writes `bytes` to the bulk OUT endpoint as one transfer (an empty span is a zero-length
  // transfer) and waits, without a time limit, until it has completed.
  virtual std::expected<void, TransferError> bulk_out(std::uint8_t endpoint,
                                                      std::span<const std::uint8_t> bytes) = 0;
};

// Hot-plug events. A device that arrived comes with its record; one that left with the
// `device_id` its record carried.
struct DeviceArrived {
  DeviceRecord device = {};
};
struct DeviceLeft {
  std::string device_id = {};
};
struct HotplugStreamEnd {};
using HotplugEvent = std::variant<DeviceArrived, DeviceLeft, HotplugStreamEnd>;

// A registration for arrival and removal notifications. Destroying it unregisters them.
class HotplugWatch {
 public:
  virtual ~HotplugWatch() = default;

  // Blocks the calling thread until the next event arrives (sleeping, not polling) and gives
  // it; gives `HotplugStreamEnd` once the stream has ended, and again on every later call.
  virtual HotplugEvent next_event() = 0;

  // The same, but gives up once `timeout` has passed with nothing to give: nothing then.
  // A timeout of zero or less only takes what is there already.
  virtual std::optional<HotplugEvent> next_event_within(std::chrono::nanoseconds timeout) = 0;
};

class UsbHost {
 public:
  virtual ~UsbHost() = default;

  // The attached USB devices in the library's listing order, or the library's error text.
  virtual std::expected<std::vector<DeviceRecord>, std::string> list_usb_devices() = 0;

  // Opens a listed device and reads its configuration descriptors, or the library's error text.
  virtual std::expected<std::unique_ptr<OpenedDevice>, std::string> open_usb_device(
      const DeviceRecord& device) = 0;

  // Registers a hot-plug watch, or the library's error text.
  virtual std::expected<std::unique_ptr<HotplugWatch>, std::string> watch_usb_hotplug() = 0;
};

// The host of this computer (libudev and libusb-1.0), created on first use and kept for the
// rest of the process. Under umockdev, create the testbed before the first call.
UsbHost& system_usb_host();

}  // namespace tolmi::platform::usb
