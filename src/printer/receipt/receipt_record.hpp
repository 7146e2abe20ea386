#pragma once
// The receipt record that the page sends as the "data" argument of print_receipt, and its
// readers from parsed JSON (object form with exact keys, or array form in field order).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.hpp"

namespace tolmi::receipt {

struct ReceiptLine {
  std::string description;
  double quantity = 0.0;
  std::int64_t unit_price = 0;  // cents
  double vat_rate = 0.0;
  std::int64_t line_total = 0;  // cents
};

struct VatSummaryEntry {
  double rate = 0.0;  // percent
  std::int64_t base = 0;
  std::int64_t vat = 0;
  std::int64_t total = 0;
};

struct FiscalData {
  std::optional<std::int64_t> document_number;
  std::optional<std::string> cash_register_no;
  std::optional<std::string> signature_formatted;
  std::optional<std::string> hash_formatted;
  std::optional<std::string> qr_url;
};

struct ReceiptData {
  std::string company_name;
  std::optional<std::string> company_code;
  std::optional<std::string> vat_code;
  std::optional<std::string> company_address;
  std::string receipt_number;
  std::string date;
  std::optional<std::string> buyer_name;
  std::string lang;
  std::vector<ReceiptLine> lines;
  std::int64_t subtotal = 0;
  std::int64_t vat_total = 0;
  std::int64_t total = 0;
  std::int64_t total_rounded = 0;
  std::int64_t rounding_diff = 0;
  std::optional<std::int64_t> amount_tendered;
  std::optional<std::int64_t> change_amount;
  std::vector<VatSummaryEntry> vat_summary;
  std::optional<FiscalData> fiscal;
};

using platform::json::Value;

std::expected<ReceiptData, std::string> read_receipt_data(const Value& object);
std::expected<ReceiptData, std::string> read_receipt_data_array(const Value& array);
std::expected<ReceiptLine, std::string> read_receipt_line(const Value& object);
std::expected<ReceiptLine, std::string> read_receipt_line_array(const Value& array);
std::expected<VatSummaryEntry, std::string> read_vat_summary_entry(const Value& object);
std::expected<VatSummaryEntry, std::string> read_vat_summary_entry_array(const Value& array);
std::expected<FiscalData, std::string> read_fiscal_data(const Value& object);
std::expected<FiscalData, std::string> read_fiscal_data_array(const Value& array);

// The value found under "data": an object or an array is read as a ReceiptData; any other
// value fails with "invalid type: {}, expected struct ReceiptData".
std::expected<ReceiptData, std::string> read_receipt_argument(const Value& value);

}  // namespace tolmi::receipt
