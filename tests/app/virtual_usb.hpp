#pragma once
// Virtual USB devices for the whole program: an umockdev testbed in this test process, which
// the program started as a child (under the same preload) sees as its sysfs, udev monitor and
// usbfs device nodes. The usbfs ioctls of the devices are answered here, so the bulk OUT
// transfers that the program sends land in this process, in order, and its requests for the
// devices' string descriptors (product, manufacturer, serial number) are answered.
//
// The testbed must exist before anything in this process asks whether it runs under umockdev.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolmi::apptest {

struct UsbDeviceSpec {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint8_t device_class = 0;     // 0: the class is given by the interface
  std::uint8_t interface_class = 7;  // one interface; 7 with a bulk OUT and a bulk IN endpoint
  std::optional<std::string> product;
  std::optional<std::string> manufacturer;
  std::optional<std::string> serial;
};

class VirtualUsb {
 public:
  static std::expected<std::unique_ptr<VirtualUsb>, std::string> create();
  ~VirtualUsb();

  // Plugs a device in (its "add" uevent goes out) and gives its handle, the sysfs path.
  std::expected<std::string, std::string> plug(const UsbDeviceSpec& spec);
  // Unplugs it: "remove" uevents for its interface and itself, then it is gone.
  void unplug(const std::string& device);

  // The bulk OUT transfers that reached `device` since the last clear, in order.
  std::vector<std::string> transfers(const std::string& device) const;
  void clear_transfers();

 private:
  struct Impl;
  explicit VirtualUsb(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolmi::apptest
