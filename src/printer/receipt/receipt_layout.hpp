#pragma once
// The printed receipt: a ReceiptData laid out for a 48-column ESC/POS printer, assembled in
// the printer object's queue and sent to the printer only at the cut.
#include <cstdint>
#include <expected>
#include <string>

#include "platform/usb/usb_host.hpp"
#include "printer/receipt/printer_command_stream.hpp"
#include "printer/receipt/receipt_record.hpp"

namespace tolmi::receipt {

// Prints the receipt on the printer with both ids. On failure, "Failed to open USB printer: "
// or "Failed to build receipt: " followed by the printer error's display text. The printer is
// released on every path before the call returns.
std::expected<void, std::string> print_receipt(ReceiptData data, std::uint16_t vendor_id,
                                               std::uint16_t product_id);
std::expected<void, std::string> print_receipt(platform::usb::UsbHost& host, ReceiptData data,
                                               std::uint16_t vendor_id, std::uint16_t product_id);

// Queues the whole receipt up to and including the three feeds before the cut: everything
// print_receipt sends except the cut itself. Stops at the first failing step.
std::expected<void, PrinterError> layout_receipt(PrinterObject& printer, const ReceiptData& data);

// WPC1251 for lang "ru" exactly, WPC1257 for every other value.
const CharacterTable& receipt_character_table(std::string_view lang);

// Number texts of the receipt, independent of the locale.
// Quantity: the integer when the quantity is whole ("2", "-1", "0" for -0.0; quantities of
// 2^63 and above saturate to 9223372036854775807 first); otherwise three decimals correctly
// rounded from the exact value, ties to even ("0.500", "1.062").
std::string format_quantity(double quantity);
// VAT rate: the shortest text that reads back as the same double, positional, never with an
// exponent ("21", "5.5", "1000000000000000000000").
std::string format_vat_rate(double rate);
// Document number: plain decimal.
std::string format_document_number(std::int64_t number);

}  // namespace tolmi::receipt
