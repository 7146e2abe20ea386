/*
 * Decides which attached USB devices are printers and copies their identity into PrinterInfo
 * records. list_usb_printers asks the host for its device records, and collect_usb_printers keeps
 * the ones that is_usb_printer accepts. A device is opened only when its class is decided per
 * interface; its configuration descriptors are then scanned for a printer interface.
 * detect_printer matches on ids alone and opens nothing.
 */
#include "printer/discovery/printer_discovery.hpp"

namespace tolmi::discovery {
namespace {

constexpr std::uint8_t DESCRIPTOR_TYPE_INTERFACE = 4;
constexpr std::size_t INTERFACE_DESCRIPTOR_SIZE = 9;
constexpr std::size_t INTERFACE_CLASS_OFFSET = 5;
constexpr std::uint8_t DEVICE_CLASS_PER_INTERFACE = 0;

// The strings are copied from the record as they are, so absent ones stay absent.
PrinterInfo printer_info_from(const platform::usb::DeviceRecord& record) {
  return PrinterInfo{record.vendor_id, record.product_id, record.product, record.manufacturer,
                     record.serial_number};
}

}  // namespace

bool descriptor_set_has_printer_interface(std::span<const std::uint8_t> descriptors) {
  std::size_t pos = 0;
  // Written as size minus pos so that no addition can overflow. pos never passes the size, because
  // each step is checked against the bytes that remain.
  while (descriptors.size() - pos >= 2) {
    const std::size_t length = descriptors[pos];
    if (length < 2 || length > descriptors.size() - pos) break;
    // Endpoint and class-specific descriptors after an interface are stepped over by their
    // own length like any other descriptor.
    if (descriptors[pos + 1] == DESCRIPTOR_TYPE_INTERFACE && length >= INTERFACE_DESCRIPTOR_SIZE &&
        descriptors[pos + INTERFACE_CLASS_OFFSET] == USB_CLASS_PRINTER) {
      return true;
    }
    pos += length;
  }
  return false;
}

bool has_printer_interface(const platform::usb::OpenedDevice& device) {
  for (const std::vector<std::uint8_t>& set : device.configuration_descriptors()) {
    if (descriptor_set_has_printer_interface(set)) return true;
  }
  return false;
}

bool is_usb_printer(platform::usb::UsbHost& host, const platform::usb::DeviceRecord& record) {
  // Class 7 at device level settles the question without opening the device.
  if (record.device_class == USB_CLASS_PRINTER) return true;
  // Class 0 means each interface carries its own class; it is the only case that needs the
  // descriptors.
  if (record.device_class != DEVICE_CLASS_PER_INTERFACE) return false;
  auto opened = host.open_usb_device(record);
  if (!opened) return false;  // a device we cannot open is simply not listed
  return has_printer_interface(**opened);
  // The opened device is released here, right after the test.
}

std::vector<PrinterInfo> collect_usb_printers(
    platform::usb::UsbHost& host, std::span<const platform::usb::DeviceRecord> records) {
  std::vector<PrinterInfo> printers;
  for (const platform::usb::DeviceRecord& record : records) {
    if (is_usb_printer(host, record)) printers.push_back(printer_info_from(record));
  }
  return printers;
}

std::vector<PrinterInfo> list_usb_printers(platform::usb::UsbHost& host) {
  auto records = host.list_usb_devices();
  // A failed listing counts as no printers, not as an error.
  if (!records) return {};
  return collect_usb_printers(host, *records);
}

DetectResult detect_printer(platform::usb::UsbHost& host, std::uint16_t vendor_id,
                            std::uint16_t product_id) {
  auto records = host.list_usb_devices();
  if (!records) return {};
  // When several devices share the ids, the host's listing order decides which one answers.
  for (const platform::usb::DeviceRecord& record : *records) {
    if (record.vendor_id == vendor_id && record.product_id == product_id) {
      // The product string may be absent, which gives found true with a null name.
      return DetectResult{true, record.product};
    }
  }
  return {};
}

}  // namespace tolmi::discovery
