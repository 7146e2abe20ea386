#pragma once
// Virtual USB devices for tests: a device's ids, class and texts with its raw configuration
// descriptor sets, and builders for the standard descriptors. The in-memory fake host
// (fake_usb_host.hpp) and the umockdev testbed (usb_testbed.hpp) both take this description.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tolmi::testing {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t BULK = 0x02;       // bmAttributes of a bulk endpoint
inline constexpr std::uint8_t INTERRUPT = 0x03;  // bmAttributes of an interrupt endpoint

struct EndpointSpec {
  std::uint8_t address = 0x01;  // bit 7 set: IN
  std::uint8_t attributes = BULK;
  std::uint16_t max_packet_size = 64;
};

struct InterfaceSpec {
  std::uint8_t number = 0;
  std::uint8_t alternate_setting = 0;
  std::uint8_t interface_class = 7;  // printer
  std::uint8_t interface_subclass = 1;
  std::uint8_t interface_protocol = 2;  // bidirectional
  std::vector<EndpointSpec> endpoints = {};
};

// A configuration descriptor (bConfigurationValue `value`) followed by its interface and
// endpoint descriptors, with wTotalLength and bNumInterfaces (distinct interface numbers)
// filled in.
Bytes configuration_descriptor(std::uint8_t value, std::span<const InterfaceSpec> interfaces);

// The usual receipt printer: configuration `value` with one printer-class interface 0 holding
// a bulk OUT endpoint `out_endpoint` and a bulk IN endpoint `in_endpoint`.
Bytes printer_configuration(std::uint8_t value = 1, std::uint8_t out_endpoint = 0x01,
                            std::uint8_t in_endpoint = 0x82);

// The 18-byte device descriptor.
Bytes device_descriptor(std::uint16_t vendor_id, std::uint16_t product_id,
                        std::uint8_t device_class, std::uint8_t configuration_count);

// One attached device as a test describes it.
struct VirtualUsbDevice {
  std::uint16_t vendor_id = 0x0416;
  std::uint16_t product_id = 0x5011;
  std::uint8_t device_class = 0;
  std::optional<std::string> product = "Receipt Printer";
  std::optional<std::string> manufacturer = "Test Devices";
  std::optional<std::string> serial_number = std::nullopt;
  // The configuration descriptor sets by index, as the device answers GET_DESCRIPTOR; a set
  // may be deliberately malformed.
  std::vector<Bytes> configurations = {printer_configuration()};
  std::uint8_t active_configuration = 1;  // 0: not configured
};

// A set that is well formed by the host layer's rule (at least 9 bytes, bLength at least 9,
// type 2, bLength <= wTotalLength <= size); the host keeps only the first wTotalLength bytes.
bool well_formed_configuration(std::span<const std::uint8_t> set);

// The interface numbers of the configuration whose bConfigurationValue is `value`, in
// descriptor order, each once; empty when no well-formed set carries that value.
std::vector<std::uint8_t> interface_numbers_of(const VirtualUsbDevice& device, std::uint8_t value);

}  // namespace tolmi::testing
