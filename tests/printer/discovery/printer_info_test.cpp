/*
 * Tests for the JSON text written for printer records, lists of records and detect results: the
 * key names and their order, null for absent texts, and string escaping.
 */
#include "printer/discovery/printer_info.hpp"

#include <gtest/gtest.h>

namespace tolmi::discovery {
namespace {

// An empty text is written as "" and an absent one as null. Quotes, newlines and backslashes are
// escaped. Numbers are written in decimal, so 0x0416 appears as 1046.
TEST(PrinterInfoJson, WritesKeysInDeclarationOrderWithNullForAbsentTexts) {
  EXPECT_EQ(write_printer_info({1, 2, {}, {}, {}}),
            R"({"vendorId":1,"productId":2,"productName":null,"manufacturer":null,)"
            R"("serialNumber":null})");
  EXPECT_EQ(write_printer_info({0x0416, 65535, "TM \"80\"\n", "", "SN\\1"}),
            R"({"vendorId":1046,"productId":65535,"productName":"TM \"80\"\n",)"
            R"("manufacturer":"","serialNumber":"SN\\1"})");
}

// The list is the records' own JSON joined by commas inside brackets, with no spaces; an empty
// list gives "[]".
TEST(PrinterInfoJson, WritesListAsArrayOfObjects) {
  EXPECT_EQ(write_printer_list({}), "[]");
  const PrinterInfo first{1, 2, "A", {}, {}};
  const PrinterInfo second{1, 2, {}, "M", "S"};
  EXPECT_EQ(write_printer_list({first, second}),
            "[" + write_printer_info(first) + "," + write_printer_info(second) + "]");
}

// A default DetectResult is not found and has no product name. Non-ASCII UTF-8 in the product name
// is copied byte for byte rather than escaped.
TEST(DetectResultJson, WritesFoundThenSnakeCaseProductName) {
  EXPECT_EQ(write_detect_result({}), R"({"found":false,"product_name":null})");
  EXPECT_EQ(write_detect_result({true, {}}), R"({"found":true,"product_name":null})");
  EXPECT_EQ(write_detect_result({true, "Kl\xC4\x81viatūra"}),
            "{\"found\":true,\"product_name\":\"Kl\xC4\x81viatūra\"}");
}

}  // namespace
}  // namespace tolmi::discovery
