/*
 * Writes the discovery records as compact JSON by string concatenation, with keys in a fixed
 * order. Texts go through the JSON library's quoting, and absent texts become null.
 */
#include "printer/discovery/printer_info.hpp"

#include <string_view>

#include "platform/json/json.hpp"

namespace tolmi::discovery {
namespace {

// All three writers use this, so every optional text is written the same way.
void append_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    out += platform::json::quote_string(*text);
  } else {
    out += "null";
  }
}

}  // namespace

std::string write_printer_info(const PrinterInfo& info) {
  std::string out = "{\"vendorId\":";
  // Ids are written as plain decimal numbers; vendor_id 0x1234 comes out as 4660.
  out += std::to_string(info.vendor_id);
  out += ",\"productId\":";
  out += std::to_string(info.product_id);
  out += ",\"productName\":";
  append_optional_text(out, info.product_name);
  out += ",\"manufacturer\":";
  append_optional_text(out, info.manufacturer);
  out += ",\"serialNumber\":";
  append_optional_text(out, info.serial_number);
  out += '}';
  return out;
}

std::string write_printer_list(const std::vector<PrinterInfo>& printers) {
  std::string out = "[";
  for (std::size_t i = 0; i < printers.size(); ++i) {
    // The comma goes before every element except the first, so the list never ends in a comma.
    if (i != 0) out += ',';
    out += write_printer_info(printers[i]);
  }
  out += ']';
  return out;
}

std::string write_detect_result(const DetectResult& result) {
  std::string out = "{\"found\":";
  out += result.found ? "true" : "false";
  out += ",\"product_name\":";
  append_optional_text(out, result.product_name);
  out += '}';
  return out;
}

}  // namespace tolmi::discovery
