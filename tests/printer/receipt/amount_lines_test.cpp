/*
 * Tests for amount formatting on receipts. Integer cents are turned into a decimal string, which
 * is exact below 2^46 euros and follows double rounding above that. Amount lines set a label and
 * its amount in a fixed width measured in code points, with an optional explicit plus sign.
 */
#include "printer/receipt/amount_lines.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

namespace tolmi::receipt {
namespace {

// Builds a run of padding so that expected lines can state their column counts.
std::string spaces(std::size_t n) {
  return std::string(n, ' ');
}

// Up to 7036874417766399 the text is exact. From 7036874417766401 on, the cases show the rounding
// that a double gives, for example ...64.02 instead of ...64.01. INT64_MAX and INT64_MIN come out
// with zero cents and a rounded integer part.
TEST(AmountLines, FormatCents) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {12345, "123.45"},
      {5, "0.05"},
      {-5, "-0.05"},
      {0, "0.00"},
      {100, "1.00"},
      {-150, "-1.50"},
      {1999, "19.99"},
      {7036874417766399, "70368744177663.99"},
      {7036874417766401, "70368744177664.02"},
      {9007199254740993, "90071992547409.92"},
      {56294995342131205, "562949953421312.12"},  // the double is a tie: ...312.125
      {INT64_MAX, "92233720368547760.00"},
      {INT64_MIN, "-92233720368547760.00"},
  };
  for (const auto& [cents, text] : cases) {
    EXPECT_EQ(format_cents(cents), text) << cents;
  }
}

// Below 2^46 * 100 cents the text is the integer's own digits with a point before the last
// two, and never "-0.00".
TEST(AmountLines, FormatCentsMatchesTheDigitsBelowTwoToThe46Euros) {
  // 2^46 euros in cents: 70368744177664 × 100.
  const std::int64_t limit = 7036874417766400;
  // The expected text is built from the integer alone. For example, -5 has magnitude 5, which
  // gives "0" then ".0" (rest below 10) then "5", and with the sign this is "-0.05". The magnitude
  // is taken in unsigned arithmetic so that negating a negative value cannot overflow.
  const auto expected = [](std::int64_t cents) {
    const std::uint64_t magnitude =
        cents < 0 ? 0 - static_cast<std::uint64_t>(cents) : static_cast<std::uint64_t>(cents);
    std::string digits = std::to_string(magnitude / 100);
    const auto rest = magnitude % 100;
    digits += rest < 10 ? ".0" : ".";
    digits += std::to_string(rest);
    return (cents < 0 ? "-" : "") + digits;
  };
  // The fixed seed makes the 200000 samples the same on every run. The first 2000 iterations cover
  // -1000 to 999 one by one, so every cent pattern around zero is checked.
  std::mt19937_64 random(7);
  std::uniform_int_distribution<std::int64_t> any(-limit + 1, limit - 1);
  for (int i = 0; i < 200000; ++i) {
    const std::int64_t cents = i < 2000 ? i - 1000 : any(random);
    ASSERT_EQ(format_cents(cents), expected(cents)) << cents;
  }
  // The largest magnitudes inside the open range that the random draw uses.
  EXPECT_EQ(format_cents(limit - 1), expected(limit - 1));
  EXPECT_EQ(format_cents(-limit + 1), expected(-limit + 1));
}

// Every case fills 48 columns when it fits. "Total:" (6) + 34 spaces + "1.50 EUR" (8) = 48, and
// "Rounding:" (9) + 30 + "+0.02 EUR" (9) = 48. With a 38-code-point label the padding drops to
// zero. Longer labels overflow past 48 and are never cut.
TEST(AmountLines, LinesArePaddedByCodePoints) {
  const std::string label38(38, 'L');
  struct Case {
    bool is_signed;
    std::string label;
    std::int64_t cents;
    std::string line;
  };
  const Case cases[] = {
      {false, "Subtotal excl. VAT", 331, "Subtotal excl. VAT:" + spaces(21) + "3.31 EUR"},
      {false, "I\xC5\xA1 viso", 1234, "I\xC5\xA1 viso:" + spaces(31) + "12.34 EUR"},
      {false,
       "Gr\xC4\x85\xC5\xBE"
       "a",
       1234,
       "Gr\xC4\x85\xC5\xBE"
       "a:" +
           spaces(33) + "12.34 EUR"},
      {false, "PVM 21%", 214, "PVM 21%:" + spaces(32) + "2.14 EUR"},
      {false, "", 331, ":" + spaces(39) + "3.31 EUR"},
      {false, "Total", -150, "Total:" + spaces(33) + "-1.50 EUR"},
      {false, "Total", 150, "Total:" + spaces(34) + "1.50 EUR"},
      {false, label38, 1234, label38 + ":12.34 EUR"},
      {false, label38.substr(1), 1234, label38.substr(1) + ": 12.34 EUR"},
      {false, label38 + "XY", 1234, label38 + "XY:12.34 EUR"},
      // "e" and a combining acute accent (U+0301) are two code points, two columns.
      {false, "Cafe\xCC\x81", 100, "Cafe\xCC\x81:" + spaces(34) + "1.00 EUR"},
      {true, "Rounding", 2, "Rounding:" + spaces(30) + "+0.02 EUR"},
      {true, "Apvalinimas", -2, "Apvalinimas:" + spaces(27) + "-0.02 EUR"},
      {true, "Rounding", 0, "Rounding:" + spaces(31) + "0.00 EUR"},
      {true, "Rounding", -150, "Rounding:" + spaces(30) + "-1.50 EUR"},
      {true, label38, 1234, label38 + ":+12.34 EUR"},
  };
  // The signed variant adds "+" to positive amounts only; zero is written without a sign.
  for (const auto& c : cases) {
    const std::string line = c.is_signed ? format_signed_amount_line(c.label, c.cents)
                                         : format_amount_line(c.label, c.cents);
    EXPECT_EQ(line, c.line) << c.label << " " << c.cents;
  }
}

}  // namespace
}  // namespace tolmi::receipt
