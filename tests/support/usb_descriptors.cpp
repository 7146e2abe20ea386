/*
 * Builds raw USB descriptor bytes for virtual devices and reads interface numbers back out of
 * them. `configuration_descriptor` lays out a configuration header followed by its interface and
 * endpoint descriptors, and patches the totals once the size is known. `well_formed_configuration`
 * is the check both the testbed's descriptor cache and `interface_numbers_of` apply before
 * trusting a set's declared length.
 */
#include "usb_descriptors.hpp"

#include <algorithm>

namespace tolmi::testing {

Bytes configuration_descriptor(std::uint8_t value, std::span<const InterfaceSpec> interfaces) {
  // Bytes 2 to 4 (total length and interface count) are placeholders, filled in once every
  // descriptor is appended.
  Bytes bytes = {9, 2, 0, 0, 0, value, 0, 0xC0, 50};
  std::vector<std::uint8_t> numbers;
  for (const InterfaceSpec& interface : interfaces) {
    // Alternate settings repeat an interface number, and bNumInterfaces counts each number once.
    if (std::find(numbers.begin(), numbers.end(), interface.number) == numbers.end()) {
      numbers.push_back(interface.number);
    }
    bytes.insert(bytes.end(),
                 {9, 4, interface.number, interface.alternate_setting,
                  static_cast<std::uint8_t>(interface.endpoints.size()), interface.interface_class,
                  interface.interface_subclass, interface.interface_protocol, 0});
    for (const EndpointSpec& endpoint : interface.endpoints) {
      bytes.insert(bytes.end(), {7, 5, endpoint.address, endpoint.attributes,
                                 static_cast<std::uint8_t>(endpoint.max_packet_size & 0xFF),
                                 static_cast<std::uint8_t>(endpoint.max_packet_size >> 8), 0});
    }
  }
  // Little-endian wTotalLength; one interface with two endpoints gives 9 + 9 + 7 + 7 = 32, so byte
  // 2 is 32, byte 3 is 0 and byte 4 is 1.
  bytes[2] = static_cast<std::uint8_t>(bytes.size() & 0xFF);
  bytes[3] = static_cast<std::uint8_t>(bytes.size() >> 8);
  bytes[4] = static_cast<std::uint8_t>(numbers.size());
  return bytes;
}

Bytes printer_configuration(std::uint8_t value, std::uint8_t out_endpoint,
                            std::uint8_t in_endpoint) {
  const InterfaceSpec interface {
    .endpoints = {{.address = out_endpoint}, {.address = in_endpoint}},
  };
  return configuration_descriptor(value, std::span(&interface, 1));
}

Bytes device_descriptor(std::uint16_t vendor_id, std::uint16_t product_id,
                        std::uint8_t device_class, std::uint8_t configuration_count) {
  // Standard 18-byte device descriptor with a 64-byte control packet size and string indices 1, 2
  // and 3 for manufacturer, product and serial.
  return {18,
          1,
          0x00,
          0x02,  // bcdUSB 2.00
          device_class,
          0,
          0,
          64,
          static_cast<std::uint8_t>(vendor_id & 0xFF),
          static_cast<std::uint8_t>(vendor_id >> 8),
          static_cast<std::uint8_t>(product_id & 0xFF),
          static_cast<std::uint8_t>(product_id >> 8),
          0x00,
          0x01,  // bcdDevice 1.00
          1,
          2,
          3,
          configuration_count};
}

bool well_formed_configuration(std::span<const std::uint8_t> set) {
  // Needs a full 9-byte header of descriptor type 2 and a wTotalLength that covers the header and
  // fits in the bytes given.
  if (set.size() < 9 || set[0] < 9 || set[1] != 2) return false;
  const std::size_t total = set[2] | (std::size_t{set[3]} << 8);
  return total >= set[0] && total <= set.size();
}

std::vector<std::uint8_t> interface_numbers_of(const VirtualUsbDevice& device, std::uint8_t value) {
  for (const Bytes& set : device.configurations) {
    // Only the first well-formed set with a matching bConfigurationValue counts; no match gives an
    // empty list.
    if (!well_formed_configuration(set) || set[5] != value) continue;
    const std::size_t total = set[2] | (std::size_t{set[3]} << 8);
    std::vector<std::uint8_t> numbers;
    std::size_t at = set[0];
    // Walks descriptors by their bLength and stops at a length under 2 or one that would run past
    // wTotalLength.
    while (at + 2 <= total && set[at] >= 2 && at + set[at] <= total) {
      if (set[at + 1] == 4 && set[at] >= 9 &&
          std::find(numbers.begin(), numbers.end(), set[at + 2]) == numbers.end()) {
        numbers.push_back(set[at + 2]);
      }
      at += set[at];
    }
    return numbers;
  }
  return {};
}

}  // namespace tolmi::testing
