// Placeholder until the udev monitor lands: hot-plug registration is not available yet.
#include "platform/usb/linux_usb_hotplug.hpp"

namespace tolmi::platform::usb {

std::expected<std::unique_ptr<HotplugWatch>, std::string> open_udev_hotplug_watch() {
  return std::unexpected(std::string("not available"));
}

}  // namespace tolmi::platform::usb
