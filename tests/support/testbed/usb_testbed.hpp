#pragma once
// Virtual USB devices under umockdev, for integration tests that run the real libudev and
// libusb code. The test executable must run under `umockdev-wrapper` (register it with
// `tolmi_gtest(... LABEL integration WRAPPER umockdev-wrapper)`); `UsbTestbed::instance()`
// aborts with a message when the emulation is missing, so such a test fails loudly.
//
// Typical use:
//
//   auto& testbed = tolmi::testing::UsbTestbed::instance();  // first, before any USB call
//   tolmi::testing::VirtualUsbDevice printer{.vendor_id = 0x0416, .product_id = 0x5011,
//                                            .device_class = 7};
//   const std::string path = testbed.add_device(printer);     // sends "add"
//   ... run the code under test against platform::usb::system_usb_host() ...
//   auto transfers = testbed.out_transfers(path);              // bytes per bulk OUT transfer
//   testbed.remove_device(path);                               // sends "remove"
//
// Each added device gets bus 1 and the next free device address, a sysfs path
// "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-N", a device node "/dev/bus/usb/001/NNN", the
// sysfs attributes idVendor, idProduct, bDeviceClass, product, manufacturer, serial (each
// text only when present), busnum, devnum, speed, bConfigurationValue and descriptors, and
// an ioctl handler on its node that plays the device: GET_DESCRIPTOR (device and
// configuration sets as given) and GET_CONFIGURATION control requests, claiming and
// releasing interfaces, a kernel driver ("usblp") that is bound until detached by a claim and
// bound again on release, and bulk OUT transfers whose bytes it records.
//
// The testbed lives for the whole process (libusb keeps the udev monitor it saw first):
// remove the devices a test added before the next test. Every method is thread-safe; the
// ioctl handler runs on umockdev's own worker thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "usb_descriptors.hpp"

namespace tolmi::testing {

// How a scripted bulk OUT transfer fails, as the kernel reports it to libusb.
enum class UsbFault {
  Stall,          // urb status -EPIPE: libusb reports PIPE
  ProtocolError,  // urb status -EPROTO: libusb reports IO
  Unplug,         // urb status -ESHUTDOWN and every later submission ENODEV: NO_DEVICE
};

// What the device's kernel driver and interfaces went through.
struct KernelDriverLog {
  bool driver_bound = true;  // "usblp" holds the printer interface now
  int driver_detaches = 0;   // DISCONNECT_CLAIM or DISCONNECT
  int driver_attaches = 0;   // CONNECT
  int claims = 0;            // successful claims (CLAIMINTERFACE or DISCONNECT_CLAIM)
  int releases = 0;          // RELEASEINTERFACE
};

class UsbTestbed {
 public:
  // The process's testbed, created on the first call (umockdev_testbed_new) and never
  // destroyed. Call it before anything opens libusb or a udev monitor.
  static UsbTestbed& instance();

  UsbTestbed(const UsbTestbed&) = delete;
  UsbTestbed& operator=(const UsbTestbed&) = delete;

  // Adds the device (sending "add") and gives its sysfs path, which is also the
  // `device_id` that the host's device record carries.
  std::string add_device(const VirtualUsbDevice& device);

  // Sends "remove" and deletes the device. Unknown paths are ignored.
  void remove_device(const std::string& sysfs_path);

  // Removes every device this testbed added.
  void remove_all_devices();

  // The bytes of each bulk OUT transfer the device received, in order; a zero-length
  // transfer is an empty entry. A transfer that libusb split into several urbs (16 KiB
  // each) is joined back into one entry.
  std::vector<Bytes> out_transfers(const std::string& sysfs_path) const;

  // Bulk OUT transfer `number` (1 for the next one the device receives after this call,
  // counting whole transfers) fails with `fault`. Its bytes are not recorded.
  void fail_out_transfer(const std::string& sysfs_path, std::size_t number, UsbFault fault);

  // Bulk OUT transfer `number` (counted as above) stays in flight, unrecorded, until
  // `unplug` fails it. `wait_for_held_transfer` waits until it is in flight.
  void hold_out_transfer(const std::string& sysfs_path, std::size_t number);
  bool wait_for_held_transfer(const std::string& sysfs_path,
                              std::chrono::milliseconds timeout) const;

  // Pulls the device out while it may be in use: transfers in flight fail with -ESHUTDOWN,
  // later requests with ENODEV, then "remove" is sent and the device deleted.
  void unplug(const std::string& sysfs_path);

  // Claiming any interface fails with this errno (EBUSY: libusb's "Resource busy").
  void fail_claim(const std::string& sysfs_path, int error_number);

  // GET_DESCRIPTOR for configuration index `index` stalls.
  void fail_configuration_read(const std::string& sysfs_path, std::uint8_t index);

  KernelDriverLog kernel_driver(const std::string& sysfs_path) const;

  struct State;

 private:
  UsbTestbed();
  std::unique_ptr<State> state_;
};

}  // namespace tolmi::testing
