#include "printer/receipt/amount_lines.hpp"

#include <array>
#include <charconv>

namespace tolmi::receipt {

namespace {

// The number of code points of a UTF-8 text: every byte that is not a continuation byte
// starts one.
std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::string amount_line(std::string_view label, std::string_view sign, std::int64_t cents) {
  std::string right(sign);
  right += format_cents(cents);
  right += " EUR";
  const std::size_t used = code_points(label) + 1 + right.size();
  std::string line;
  line.reserve(label.size() + 1 + RECEIPT_LINE_WIDTH + right.size());
  line += label;
  line += ':';
  if (used < RECEIPT_LINE_WIDTH) line.append(RECEIPT_LINE_WIDTH - used, ' ');
  line += right;
  return line;
}

}  // namespace

std::string format_cents(std::int64_t cents) {
  // The amount goes through a double on purpose: beyond 2^53 cents (and, for the last digit,
  // beyond 2^46 * 100) the text is that of the nearest double, as the receipts have always
  // shown it. to_chars with a precision is exact and rounds ties to even, independent of the
  // locale.
  const double amount = static_cast<double>(cents) / 100.0;
  std::array<char, 48> buf;
  const auto r =
      std::to_chars(buf.data(), buf.data() + buf.size(), amount, std::chars_format::fixed, 2);
  return std::string(buf.data(), r.ptr);
}

std::string format_amount_line(std::string_view label, std::int64_t cents) {
  return amount_line(label, "", cents);
}

std::string format_signed_amount_line(std::string_view label, std::int64_t cents) {
  return amount_line(label, cents > 0 ? "+" : "", cents);
}

}  // namespace tolmi::receipt
