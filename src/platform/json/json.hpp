#pragma once
// The program's JSON layer: nlohmann/json parses, this layer fixes the rules the program
// relies on and writes JSON text itself.
//
// Value rules (after `parse`):
//  - numbers keep three kinds apart, as the text wrote them: number_unsigned (digits without a
//    sign, up to 18446744073709551615), number_integer (a minus sign and a non-zero integer down
//    to -9223372036854775808) and number_float (a fraction or an exponent, "-0", and integers
//    outside the two 64-bit ranges);
//  - object keys are held once (the last repeat wins) and iterate in ascending byte order.
// Parsing, writing and destroying a Value never recurse, so a text nested 100,000 levels deep
// is safe on any thread. nlohmann's own copy, comparison and dump() do recurse: move a parsed
// Value (or read it through a const reference) rather than copy it, and write it with the
// writers below.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolmi::platform::json {

using Value = nlohmann::json;

// The words that name a number's expected type in reader error texts.
inline constexpr std::string_view TYPE_WORD_U16 = "u16";
inline constexpr std::string_view TYPE_WORD_I64 = "i64";
inline constexpr std::string_view TYPE_WORD_F64 = "f64";

// Parses one JSON text into a Value by the rules above. Any malformed, huge or deeply nested
// text gives one error text; no exception leaves this function. The text must be one JSON
// value with only JSON whitespace around it (no byte-order mark, no comments); a number
// beyond the double range (1e400) is an error, and so is a raw NUL byte anywhere in the text.
std::expected<Value, std::string> parse(std::string_view text);

// Compact form: no spaces, no line breaks.
std::string write_compact(const Value& value);
// Pretty form: two-space indent, line feeds, no final line feed.
std::string write_pretty(const Value& value);

// The number form of both writers: shortest round-trip digits; plain notation with ".0" for
// whole values while the magnitude lies in [1e-5, 1e16); otherwise exponent notation with an
// explicit sign and no leading zeros ("1e+16", "1.5e-7"). Not finite: "null".
std::string format_double(double value);

// A string as a JSON string literal (double quotes, standard escaping). Bytes that are not
// well-formed UTF-8 are written as U+FFFD, so the output is always valid JSON; both writers
// do the same.
std::string quote_string(std::string_view text);

// The rendering of an offending value in reader error texts: "null", "boolean `true`",
// "integer `5`", "floating point `12.0`", "string \"100\"", "sequence", "map".
std::string render_value(const Value& value);

// --- Field readers shared by every record read from JSON -----------------------------------
// Each gives the value or the reader's error text ("invalid type: {}, expected {}",
// "invalid value: {}, expected {}").
std::expected<std::string, std::string> read_text_value(const Value& value);  // "a string"
std::expected<std::int64_t, std::string> read_i64_value(const Value& value);
std::expected<double, std::string> read_f64_value(const Value& value);
std::expected<std::uint16_t, std::string> read_u16_value(const Value& value);
std::expected<bool, std::string> read_bool_value(const Value& value);  // "a boolean"

// --- Reading a record straight from JSON text ----------------------------------------------
// For records stored as text (the window-state file): the whole text must be one JSON value
// with only JSON whitespace around it (a byte-order mark or a raw NUL byte is an error).
//  - An object gives its entries whose key is one of `field_keys`, in text order; other keys
//    are skipped with their values; a field key given twice fails with "duplicate field `{}`".
//  - An array gives its elements; more elements than `field_keys` fails with a syntax error.
//  - Any other value fails with "invalid type: {}, expected {}" and `expected_type_text`.
struct TextRecord {
  bool is_array = false;
  // Object form: (key, value) in text order. Array form: ("", element) in order.
  std::vector<std::pair<std::string, Value>> entries;
};
std::expected<TextRecord, std::string> read_record_text(
    std::string_view text, std::span<const std::string_view> field_keys,
    std::string_view expected_type_text);

}  // namespace tolmi::platform::json
