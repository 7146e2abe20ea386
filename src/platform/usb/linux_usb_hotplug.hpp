#pragma once
// Linux backend internals shared by the host (linux_usb_host.cpp) and the hot-plug watch
// (linux_usb_hotplug.cpp). Not for use outside src/platform/usb/.
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/usb/usb_host.hpp"

struct udev_device;

namespace tolmi::platform::usb {

// A udev monitor of the "usb" subsystem that gives arrivals and removals of USB devices
// (devtype usb_device). `system_usb_host().watch_usb_hotplug()` hands out what this gives.
std::expected<std::unique_ptr<HotplugWatch>, std::string> open_udev_hotplug_watch();

// The record of one udev device of subsystem "usb", devtype "usb_device", read from its
// sysfs attributes (idVendor, idProduct, bDeviceClass, product, manufacturer, serial, busnum,
// devnum) without opening it. Absent when the device is not a USB device or its ids cannot be
// read.
std::optional<DeviceRecord> device_record_from_udev(udev_device* device);

}  // namespace tolmi::platform::usb
