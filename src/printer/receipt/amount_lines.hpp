#pragma once
// Money texts: amounts in cents as two-decimal texts and 48-column amount lines.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolmi::receipt {

inline constexpr std::size_t RECEIPT_LINE_WIDTH = 48;

// cents / 100.0 as a double, written with exactly two decimals ("19.99", "-0.05").
std::string format_cents(std::int64_t cents);
// "{label}:", spaces up to 48 columns (code points), "{amount} EUR".
std::string format_amount_line(std::string_view label, std::int64_t cents);
// As format_amount_line, with "+" before a positive amount.
std::string format_signed_amount_line(std::string_view label, std::int64_t cents);

}  // namespace tolmi::receipt
