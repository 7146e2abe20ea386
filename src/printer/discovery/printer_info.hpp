#pragma once
// The two records that the discovery commands answer with, and their compact JSON forms.
// The key order of each record is fixed, so the text is written here field by field rather
// than through a JSON object (whose keys would come out sorted).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolmi::discovery {

// One listed printer. Declaration order is the JSON key order: "vendorId", "productId",
// "productName", "manufacturer", "serialNumber". An absent text is written as null.
struct PrinterInfo {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::optional<std::string> product_name;
  std::optional<std::string> manufacturer;
  std::optional<std::string> serial_number;

  friend bool operator==(const PrinterInfo&, const PrinterInfo&) = default;
};

// The answer of detect_printer: "found", then "product_name" (snake_case on purpose).
struct DetectResult {
  bool found = false;
  std::optional<std::string> product_name;

  friend bool operator==(const DetectResult&, const DetectResult&) = default;
};

// {"vendorId":1,"productId":2,"productName":null,"manufacturer":null,"serialNumber":null}
std::string write_printer_info(const PrinterInfo& info);
// "[", the objects separated by ",", "]"; "[]" for an empty list.
std::string write_printer_list(const std::vector<PrinterInfo>& printers);
// {"found":false,"product_name":null}
std::string write_detect_result(const DetectResult& result);

}  // namespace tolmi::discovery
