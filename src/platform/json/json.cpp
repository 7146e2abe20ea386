#include "platform/json/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <system_error>

namespace tolmi::platform::json {

namespace {

using exception = Value::exception;  // nlohmann's exception base
using Array = Value::array_t;
using Object = Value::object_t;

std::size_t utf8_length(std::string_view s, std::size_t i, char32_t& cp);

// nlohmann's messages start with "[json.exception.parse_error.101] "; the bracketed tag
// says nothing to a reader of the text, so it is dropped. A message can quote a whole
// offending token (an unterminated string of any length, ill-formed UTF-8 included), so it is
// cut to a readable size and any ill-formed byte becomes U+FFFD.
std::string error_text(const char* what) {
  std::string_view text = what;
  if (!text.empty() && text.front() == '[') {
    if (const auto end = text.find("] "); end != std::string_view::npos) {
      text.remove_prefix(end + 2);
    }
  }
  constexpr std::size_t kMaxBytes = 300;
  std::string out;
  std::size_t i = 0;
  while (i < text.size() && i < kMaxBytes) {
    char32_t cp = 0;
    const std::size_t n = utf8_length(text, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  if (i < text.size()) out += "...";
  return out;
}

// Builds Values from SAX events without recursion: the open containers are kept on a heap
// stack. Each value goes into `slot` when no container is open. A minus zero, which nlohmann
// reports as the signed integer 0, becomes the float -0.0.
class ValueBuilder {
 public:
  void begin(Value* slot) {
    slot_ = slot;
    open_.clear();
  }
  bool building() const { return slot_ != nullptr; }
  bool complete() const { return open_.empty(); }

  void scalar(Value&& v) { place(std::move(v)); }
  void open(Value&& container) { open_.push_back(place(std::move(container))); }
  void key(std::string& k) { member_ = &open_.back()->get_ref<Object&>()[std::move(k)]; }
  void close() { open_.pop_back(); }

 private:
  Value* place(Value&& v) {
    if (open_.empty()) {
      *slot_ = std::move(v);
      return slot_;
    }
    Value& parent = *open_.back();
    if (parent.is_array()) {
      auto& items = parent.get_ref<Array&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    *member_ = std::move(v);  // a repeated key overwrites: the last one wins
    return member_;
  }

  Value* slot_ = nullptr;
  Value* member_ = nullptr;
  std::vector<Value*> open_;
};

Value integer_value(std::int64_t v) {
  if (v == 0) return Value(-0.0);  // only "-0" arrives as a signed zero
  return Value(v);
}

// SAX handler of `parse`: the whole text into one Value.
class DomHandler {
 public:
  explicit DomHandler(Value* root) { builder_.begin(root); }
  std::string error;
  std::size_t error_position = 0;  // see run_sax

  bool null() { return scalar(Value(nullptr)); }
  bool boolean(bool v) { return scalar(Value(v)); }
  bool number_integer(std::int64_t v) { return scalar(integer_value(v)); }
  bool number_unsigned(std::uint64_t v) { return scalar(Value(v)); }
  bool number_float(double v, const std::string&) { return scalar(Value(v)); }
  bool string(std::string& v) { return scalar(Value(std::move(v))); }
  bool binary(Value::binary_t&) { return scalar(Value(nullptr)); }  // JSON text has none
  bool start_object(std::size_t) {
    builder_.open(Value(Value::value_t::object));
    return true;
  }
  bool key(std::string& k) {
    builder_.key(k);
    return true;
  }
  bool end_object() {
    builder_.close();
    return true;
  }
  bool start_array(std::size_t) {
    builder_.open(Value(Value::value_t::array));
    return true;
  }
  bool end_array() {
    builder_.close();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const exception& ex) {
    error = error_text(ex.what());
    error_position = position;
    return false;
  }

 private:
  bool scalar(Value&& v) {
    builder_.scalar(std::move(v));
    return true;
  }
  ValueBuilder builder_;
};

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kBomError =
    "parse error at line 1, column 1: a byte-order mark is not JSON text";

// The syntax error of a raw NUL byte at offset `nul`, placed by line and column the way
// nlohmann places its own errors (lines end at '\n'; the column counts bytes from 1).
std::string nul_error(std::string_view text, std::size_t nul) {
  const std::string_view before = text.substr(0, nul);
  const auto line = 1 + std::count(before.begin(), before.end(), '\n');
  const std::size_t line_end = before.rfind('\n');
  const std::size_t column = line_end == std::string_view::npos ? nul + 1 : nul - line_end;
  return "parse error at line " + std::to_string(line) + ", column " + std::to_string(column) +
         ": syntax error while parsing value - unexpected NUL byte (U+0000)";
}

// Runs a SAX parse of the whole text (strict: nothing but whitespace may follow the value).
//
// nlohmann's lexer takes a NUL byte for the end of the input, so "123" followed by a NUL and
// anything at all would parse as 123. A raw NUL is never JSON text (inside a string it must be
// escaped), so the first one is a syntax error of its own. An error met before it is reported
// instead, as the first error of a text always is: nlohmann gives an error the count of bytes
// read up to and including the offending one, which is at most `nul` for a byte before the
// NUL; the handlers' own errors (a duplicate field, a record of the wrong type) keep position
// 0, since they can only come from values read before the NUL.
template <typename Handler>
std::expected<void, std::string> run_sax(std::string_view text, Handler& handler) {
  if (text.starts_with(kBom)) return std::unexpected(std::string(kBomError));
  const void* found = text.empty() ? nullptr : std::memchr(text.data(), '\0', text.size());
  const std::size_t nul =
      found == nullptr ? std::string_view::npos
                       : static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
  try {
    const char* begin = text.data();
    const bool parsed = nlohmann::json::sax_parse(begin, begin + text.size(), &handler,
                                                  nlohmann::json::input_format_t::json, true);
    if (nul != std::string_view::npos && (parsed || handler.error_position > nul)) {
      return std::unexpected(nul_error(text, nul));
    }
    if (parsed) return {};
    if (handler.error.empty()) handler.error = "parse error: the text is not a JSON value";
    return std::unexpected(std::move(handler.error));
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("parse error: out of memory"));
  } catch (const std::exception& e) {
    return std::unexpected(error_text(e.what()));
  }
}

// --- Writing ---------------------------------------------------------------------------------

// Decodes one UTF-8 sequence at `i`; gives its length, or 0 when the bytes there are not
// well-formed UTF-8 (overlong forms, surrogates and values above U+10FFFF included).
std::size_t utf8_length(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t n = 0;
  char32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

void append_unicode_escape(std::string& out, unsigned value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u00";
  out += kHex[(value >> 4) & 0xF];
  out += kHex[value & 0xF];
}

// A string literal in double quotes. Ill-formed UTF-8 (possible in texts that did not come
// from JSON, such as USB device texts) is written as U+FFFD so the output stays valid JSON.
// `escape_all_controls` also escapes DEL and the C1 controls (for error texts).
void append_quoted(std::string& out, std::string_view s, bool escape_all_controls) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      // Plain ASCII run.
      std::size_t j = i + 1;
      while (j < s.size()) {
        const unsigned char d = static_cast<unsigned char>(s[j]);
        if (d < 0x20 || d >= 0x7F || d == '"' || d == '\\') break;
        ++j;
      }
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\b':
        out += "\\b";
        ++i;
        continue;
      case '\f':
        out += "\\f";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      default:
        break;
    }
    if (c < 0x20) {
      append_unicode_escape(out, c);
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t n = utf8_length(s, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else if (escape_all_controls && (cp == 0x7F || (cp >= 0x80 && cp <= 0x9F))) {
      append_unicode_escape(out, static_cast<unsigned>(cp));
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  std::array<char, 64> buf;
  const double magnitude = std::fabs(value);
  if (magnitude == 0.0 || (magnitude >= 1e-5 && magnitude < 1e16)) {
    const auto r =
        std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
    const std::string_view digits(buf.data(), static_cast<std::size_t>(r.ptr - buf.data()));
    out += digits;
    if (digits.find('.') == std::string_view::npos) out += ".0";
    return;
  }
  const auto r =
      std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  const std::string_view text(buf.data(), static_cast<std::size_t>(r.ptr - buf.data()));
  const std::size_t e = text.find('e');
  out += text.substr(0, e + 2);  // mantissa, "e" and the sign that to_chars always writes
  std::string_view exponent = text.substr(e + 2);
  while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
  out += exponent;
}

template <typename Int>
void append_integer(std::string& out, Int value) {
  std::array<char, 24> buf;
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  out.append(buf.data(), r.ptr);
}

void append_scalar(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Value::value_t::number_integer:
      append_integer(out, v.get<std::int64_t>());
      break;
    case Value::value_t::number_unsigned:
      append_integer(out, v.get<std::uint64_t>());
      break;
    case Value::value_t::number_float:
      append_double(out, v.get<double>());
      break;
    case Value::value_t::string:
      append_quoted(out, v.get_ref<const std::string&>(), false);
      break;
    default:  // null, and kinds that JSON text cannot hold (binary, discarded)
      out += "null";
      break;
  }
}

void append_newline(std::string& out, std::size_t depth) {
  out += '\n';
  out.append(depth * 2, ' ');
}

// Writes without recursion: the open containers are kept on a heap stack, so a Value of any
// depth is written on any thread's stack.
std::string write(const Value& root, bool pretty) {
  struct Frame {
    const Value* container;
    Array::const_iterator item;
    Object::const_iterator member;
    bool first = true;
  };
  std::vector<Frame> open;
  std::string out;

  // Writes a scalar or an empty container whole, or opens a non-empty container.
  const auto start = [&](const Value& v) {
    if (v.is_array()) {
      if (v.empty()) {
        out += "[]";
      } else {
        out += '[';
        open.push_back(Frame{&v, v.get_ref<const Array&>().begin(), {}});
      }
    } else if (v.is_object()) {
      if (v.empty()) {
        out += "{}";
      } else {
        out += '{';
        open.push_back(Frame{&v, {}, v.get_ref<const Object&>().begin()});
      }
    } else {
      append_scalar(out, v);
    }
  };

  start(root);
  while (!open.empty()) {
    Frame& frame = open.back();
    const bool is_object = frame.container->is_object();
    const bool done = is_object ? frame.member == frame.container->get_ref<const Object&>().end()
                                : frame.item == frame.container->get_ref<const Array&>().end();
    if (done) {
      if (pretty) append_newline(out, open.size() - 1);
      out += is_object ? '}' : ']';
      open.pop_back();
      continue;
    }
    if (!frame.first) out += ',';
    frame.first = false;
    if (pretty) append_newline(out, open.size());
    const Value* next = nullptr;
    if (is_object) {
      append_quoted(out, frame.member->first, false);
      out += pretty ? ": " : ":";
      next = &frame.member->second;
      ++frame.member;
    } else {
      next = &*frame.item;
      ++frame.item;
    }
    start(*next);  // may grow `open`: `frame` is not used after this
  }
  return out;
}

// "invalid {kind}: {rendering}, expected {expected}"
std::string reader_error(std::string_view kind, const Value& value, std::string_view expected) {
  std::string out = "invalid ";
  out += kind;
  out += ": ";
  out += render_value(value);
  out += ", expected ";
  out += expected;
  return out;
}

std::string type_error(const Value& value, std::string_view expected) {
  return reader_error("type", value, expected);
}

std::string value_error(const Value& value, std::string_view expected) {
  return reader_error("value", value, expected);
}

// SAX handler of `read_record_text`: keeps the top-level record's field values only.
class RecordHandler {
 public:
  RecordHandler(TextRecord* record, std::span<const std::string_view> keys,
                std::string_view expected)
      : record_(record), keys_(keys), expected_(expected), seen_(keys.size(), false) {}
  std::string error;
  std::size_t error_position = 0;  // see run_sax

  bool null() { return scalar(Value(nullptr)); }
  bool boolean(bool v) { return scalar(Value(v)); }
  bool number_integer(std::int64_t v) { return scalar(integer_value(v)); }
  bool number_unsigned(std::uint64_t v) { return scalar(Value(v)); }
  bool number_float(double v, const std::string&) { return scalar(Value(v)); }
  bool string(std::string& v) { return scalar(Value(std::move(v))); }
  bool binary(Value::binary_t&) { return scalar(Value(nullptr)); }

  bool start_object(std::size_t) { return open(Value::value_t::object); }
  bool start_array(std::size_t) { return open(Value::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    if (depth_ > 1) {
      if (builder_.building()) builder_.key(k);
      return true;
    }
    // A key of the record itself: keep its value when it names a field.
    const auto it = std::find(keys_.begin(), keys_.end(), std::string_view(k));
    if (it == keys_.end()) {
      keep_next_ = false;
      return true;
    }
    const auto index = static_cast<std::size_t>(it - keys_.begin());
    if (seen_[index]) {
      error = "duplicate field `" + k + "`";
      return false;
    }
    seen_[index] = true;
    keep_next_ = true;
    record_->entries.emplace_back(std::move(k), Value());
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const exception& ex) {
    error = error_text(ex.what());
    error_position = position;
    return false;
  }

 private:
  // A value directly inside the record starts a new field value (or one to skip).
  bool begin_field() {
    if (record_->is_array) {
      if (record_->entries.size() == keys_.size()) {
        error = "syntax error while parsing array - trailing characters: more than " +
                std::to_string(keys_.size()) + " elements";
        return false;
      }
      record_->entries.emplace_back(std::string(), Value());
      builder_.begin(&record_->entries.back().second);
    } else if (keep_next_) {
      builder_.begin(&record_->entries.back().second);
    } else {
      builder_.begin(nullptr);
    }
    return true;
  }

  bool scalar(Value&& v) {
    if (depth_ == 0) {
      error = type_error(v, expected_);
      return false;
    }
    if (depth_ == 1 && !begin_field()) return false;
    if (builder_.building()) builder_.scalar(std::move(v));
    return true;
  }

  bool open(Value::value_t kind) {
    if (depth_ == 0) {
      record_->is_array = kind == Value::value_t::array;
    } else {
      if (depth_ == 1 && !begin_field()) return false;
      if (builder_.building()) builder_.open(Value(kind));
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ > 0 && builder_.building()) builder_.close();
    return true;
  }

  TextRecord* record_;
  std::span<const std::string_view> keys_;
  std::string_view expected_;
  std::vector<bool> seen_;
  ValueBuilder builder_;
  std::size_t depth_ = 0;
  bool keep_next_ = false;
};

}  // namespace

std::expected<Value, std::string> parse(std::string_view text) {
  Value root;
  DomHandler handler(&root);
  if (auto done = run_sax(text, handler); !done) return std::unexpected(std::move(done.error()));
  return root;
}

std::string write_compact(const Value& value) {
  return write(value, false);
}

std::string write_pretty(const Value& value) {
  return write(value, true);
}

std::string format_double(double value) {
  std::string out;
  append_double(out, value);
  return out;
}

std::string quote_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text, false);
  return out;
}

std::string render_value(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: {
      std::string out = "integer `";
      append_scalar(out, value);
      return out + "`";
    }
    case Value::value_t::number_float: {
      const double d = value.get<double>();
      std::string out = "floating point `";
      if (std::isnan(d)) {
        out += "NaN";
      } else if (std::isinf(d)) {
        out += d < 0 ? "-inf" : "inf";
      } else {
        append_double(out, d);
      }
      return out + "`";
    }
    case Value::value_t::string: {
      std::string out = "string ";
      append_quoted(out, value.get_ref<const std::string&>(), true);
      return out;
    }
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    default:
      return "null";
  }
}

std::expected<std::string, std::string> read_text_value(const Value& value) {
  if (value.is_string()) return value.get_ref<const std::string&>();
  return std::unexpected(type_error(value, "a string"));
}

std::expected<std::int64_t, std::string> read_i64_value(const Value& value) {
  switch (value.type()) {
    case Value::value_t::number_integer:
      return value.get<std::int64_t>();
    case Value::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(value_error(value, TYPE_WORD_I64));
      }
      return static_cast<std::int64_t>(u);
    }
    default:
      return std::unexpected(type_error(value, TYPE_WORD_I64));
  }
}

std::expected<double, std::string> read_f64_value(const Value& value) {
  switch (value.type()) {
    case Value::value_t::number_integer:
      return static_cast<double>(value.get<std::int64_t>());
    case Value::value_t::number_unsigned:
      return static_cast<double>(value.get<std::uint64_t>());
    case Value::value_t::number_float:
      return value.get<double>();
    default:
      return std::unexpected(type_error(value, TYPE_WORD_F64));
  }
}

std::expected<std::uint16_t, std::string> read_u16_value(const Value& value) {
  switch (value.type()) {
    case Value::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      if (u > 0xFFFF) return std::unexpected(value_error(value, TYPE_WORD_U16));
      return static_cast<std::uint16_t>(u);
    }
    case Value::value_t::number_integer: {
      // Parsed text gives only negative signed integers; a Value built in code may hold any.
      const auto i = value.get<std::int64_t>();
      if (i < 0 || i > 0xFFFF) return std::unexpected(value_error(value, TYPE_WORD_U16));
      return static_cast<std::uint16_t>(i);
    }
    default:
      return std::unexpected(type_error(value, TYPE_WORD_U16));
  }
}

std::expected<bool, std::string> read_bool_value(const Value& value) {
  if (value.is_boolean()) return value.get<bool>();
  return std::unexpected(type_error(value, "a boolean"));
}

std::expected<TextRecord, std::string> read_record_text(
    std::string_view text, std::span<const std::string_view> field_keys,
    std::string_view expected_type_text) {
  TextRecord record;
  RecordHandler handler(&record, field_keys, expected_type_text);
  if (auto done = run_sax(text, handler); !done) return std::unexpected(std::move(done.error()));
  return record;
}

}  // namespace tolmi::platform::json
