#pragma once
// The bodies of the two discovery commands: listing the attached USB printers and detecting
// one device by its ids. Neither fails: a failed USB listing gives an empty list, and
// detection then finds nothing. Nothing here opens a printer for writing.
#include <cstdint>
#include <span>
#include <vector>

#include "platform/usb/usb_host.hpp"
#include "printer/discovery/printer_info.hpp"

namespace tolmi::discovery {

// The USB class code of printers, for both device and interface classes.
inline constexpr std::uint8_t USB_CLASS_PRINTER = 7;

// The attached printers in the host's enumeration order, neither sorted nor de-duplicated.
std::vector<PrinterInfo> list_usb_printers(platform::usb::UsbHost& host);
std::vector<PrinterInfo> list_usb_printers();

// The first attached device, printer or not, with both ids; no device is opened.
DetectResult detect_printer(platform::usb::UsbHost& host, std::uint16_t vendor_id,
                            std::uint16_t product_id);
DetectResult detect_printer(std::uint16_t vendor_id, std::uint16_t product_id);

// The filter-and-copy step of list_usb_printers over records in order.
std::vector<PrinterInfo> collect_usb_printers(platform::usb::UsbHost& host,
                                              std::span<const platform::usb::DeviceRecord> records);

// The printer test: device class 7 is a printer (not opened); any class other than 0 is not;
// a class-0 device is opened, tested with has_printer_interface and released at once. A
// device that cannot be opened is not a printer.
bool is_usb_printer(platform::usb::UsbHost& host, const platform::usb::DeviceRecord& record);

// Whether any configuration descriptor set of the device, active or not, holds an interface
// descriptor (any alternate setting) of class 7.
bool has_printer_interface(const platform::usb::OpenedDevice& device);

// The walk of one configuration descriptor set: descriptors are stepped over by their bLength
// from the start of the set; the walk ends when fewer than 2 bytes remain, at a bLength below
// 2, or at a descriptor that would run past the end. An interface descriptor (type 4) of at
// least 9 bytes whose bInterfaceClass is 7 gives true; shorter interface descriptors are
// skipped.
bool descriptor_set_has_printer_interface(std::span<const std::uint8_t> descriptors);

}  // namespace tolmi::discovery
