/*
 * Table-driven test of `descriptor_set_has_printer_interface` over hand-built USB configuration
 * descriptor sets, which are expected to report whether any interface descriptor has class 7.
 * Small builders make interface, endpoint and configuration descriptors, and `config_set` keeps
 * the total length consistent. The cases cover empty input, a printer interface behind other
 * interfaces or only in an alternate setting, interface descriptors that are too short or longer
 * than 9 bytes, class 7 in byte 5 of other descriptor types, and malformed lengths that end the
 * walk. Each case's `name` becomes the test's name and its printed form.
 */
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "printer/discovery/printer_discovery.hpp"

namespace tolmi::discovery {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Fields in order: length 9, type 4 (interface), number, alternate setting, one endpoint, `klass`,
// subclass 1, protocol 2, no string.
Bytes interface_desc(std::uint8_t number, std::uint8_t alternate, std::uint8_t klass) {
  return {9, 4, number, alternate, 1, klass, 1, 2, 0};
}
// Length 7, type 5 (endpoint), `address`, attributes 2 (bulk), max packet size 0x0040
// little-endian (64), interval 0.
Bytes endpoint_desc(std::uint8_t address) {
  return {7, 5, address, 2, 0x40, 0x00, 0};
}

// A configuration descriptor followed by `parts`, with wTotalLength over them all.
Bytes config_set(std::initializer_list<Bytes> parts) {
  // Header with wTotalLength left 0 until the parts are appended. It is then written little-endian
  // into bytes 2–3: 9 + 9 + 7 = 25 gives out[2] = 25, out[3] = 0.
  Bytes out{9, 2, 0, 0, 1, 1, 0, 0x80, 50};
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  out[2] = static_cast<std::uint8_t>(out.size() & 0xFF);
  out[3] = static_cast<std::uint8_t>(out.size() >> 8);
  return out;
}

struct WalkCase {
  const char* name;
  Bytes set;
  bool printer;
};
// Makes GoogleTest show a failing case by its name rather than by its bytes.
void PrintTo(const WalkCase& c, std::ostream* os) {
  *os << c.name;
}

class DescriptorWalkTest : public testing::TestWithParam<WalkCase> {};

TEST_P(DescriptorWalkTest, FindsPrinterInterface) {
  EXPECT_EQ(descriptor_set_has_printer_interface(GetParam().set), GetParam().printer);
}

// Names must be unique identifiers, since the name generator returns them as test names. In
// "OverlongBeforePrinter", the length 200 runs past the end of the set, so the walk stops before
// the class-7 interface and the result is false.
INSTANTIATE_TEST_SUITE_P(
    Cases, DescriptorWalkTest,
    testing::Values(
        WalkCase{"Empty", {}, false}, WalkCase{"OneByte", {9}, false},
        WalkCase{"PrinterInterface", config_set({interface_desc(0, 0, 7), endpoint_desc(0x01)}),
                 true},
        WalkCase{"KeyboardOnly", config_set({interface_desc(0, 0, 3), endpoint_desc(0x81)}), false},
        WalkCase{"PrinterAfterOtherInterfaceAndItsEndpoints",
                 config_set({interface_desc(0, 0, 3), endpoint_desc(0x81),
                             Bytes{9, 0x21, 0x11, 0x01, 0, 1, 0x22, 0x3F, 0},
                             interface_desc(1, 0, 7), endpoint_desc(0x02)}),
                 true},
        WalkCase{"PrinterOnlyInAlternateSetting",
                 config_set({interface_desc(0, 0, 0xFF), interface_desc(0, 1, 7)}), true},
        WalkCase{"LongerInterfaceDescriptorCounts",
                 config_set({Bytes{10, 4, 0, 0, 0, 7, 1, 2, 0, 0}}), true},
        WalkCase{"ShortPrinterInterfaceSkipped", config_set({Bytes{7, 4, 0, 0, 0, 7, 1}}), false},
        WalkCase{"ShortPrinterInterfaceThenFullOne",
                 config_set({Bytes{7, 4, 0, 0, 0, 7, 1}, interface_desc(1, 0, 7)}), true},
        // Byte 5 of other descriptor types is no interface class.
        WalkCase{"ClassSevenInEndpointByteFive",
                 config_set({interface_desc(0, 0, 3), Bytes{7, 5, 0x81, 3, 8, 7, 10}}), false},
        WalkCase{"ClassSevenInClassSpecificByteFive",
                 config_set({interface_desc(0, 0, 3), Bytes{9, 0x24, 0, 0, 0, 7, 0, 0, 0}}), false},
        // A malformed descriptor ends the walk; what came before it still counts.
        WalkCase{"ZeroLengthBeforePrinter", config_set({Bytes{0, 0x24}, interface_desc(0, 0, 7)}),
                 false},
        WalkCase{"LengthOneBeforePrinter", config_set({Bytes{1, 0x24}, interface_desc(0, 0, 7)}),
                 false},
        WalkCase{"OverlongBeforePrinter",
                 config_set({interface_desc(0, 0, 3), Bytes{200, 0x24}, interface_desc(1, 0, 7)}),
                 false},
        WalkCase{"TruncatedPrinterInterface", config_set({Bytes{9, 4, 0, 0, 0, 7, 1, 2}}), false},
        WalkCase{"MalformedAfterPrinter",
                 config_set({interface_desc(0, 0, 7), Bytes{0, 0}, Bytes{3}}), true},
        // The set is walked from its start: a printer interface hidden inside the
        // configuration descriptor's own bytes is stepped over.
        WalkCase{"ConfigurationLengthStepsOverEmbeddedBytes",
                 Bytes{18, 2, 18, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 0, 7, 1, 2, 0}, false}),
    [](const testing::TestParamInfo<WalkCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tolmi::discovery
