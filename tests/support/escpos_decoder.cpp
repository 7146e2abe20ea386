/*
 * Decodes the byte stream sent to a receipt printer back into a Printout for tests. A Decoder
 * walks the bytes once: it dispatches ESC and GS commands, gathers plain bytes into the current
 * line, and turns each line feed or ESC d into a PrintedLine carrying the current style. Style,
 * the selected page code and QR settings persist across lines until changed, and ESC @ resets only
 * the style. An unknown command, a stray control byte, a truncated command or text without a final
 * line feed stops decoding with a message giving the byte offset.
 */
#include "escpos_decoder.hpp"

#include <iconv.h>
#include <array>

namespace tolmi::testing {
namespace {

// The byte 0x80 + i of each page code through glibc's own table, with 0xAD as "-" as the
// printer has it. Built once per page code.
std::string upper_byte_text(int page_code, std::uint8_t byte) {
  if (byte == 0xAD) return "-";
  const char* charset = page_code == 0x33   ? "WINDOWS-1257"
                        : page_code == 0x2E ? "WINDOWS-1251"
                                            : nullptr;
  // A page code with no mapped charset, including the -1 used before any ESC t, passes the byte
  // through unchanged.
  if (charset == nullptr) return std::string(1, static_cast<char>(byte));
  iconv_t cd = iconv_open("UTF-8", charset);
  // If iconv cannot open the charset, the byte shows as a question mark.
  if (cd == reinterpret_cast<iconv_t>(-1)) return "?";
  char in[1] = {static_cast<char>(byte)};
  char out[8];
  char* in_ptr = in;
  char* out_ptr = out;
  std::size_t in_left = 1;
  std::size_t out_left = sizeof out;
  const std::size_t done = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
  iconv_close(cd);
  if (done == static_cast<std::size_t>(-1)) return "\xEF\xBF\xBD";  // undefined byte
  return std::string(out, out_ptr);
}

class Decoder {
 public:
  std::expected<Printout, std::string> run(std::span<const std::uint8_t> bytes) {
    bytes_ = bytes;
    // at_, the pending line and the output are never reset, so each stream needs a new Decoder.
    while (at_ < bytes_.size()) {
      const std::uint8_t byte = bytes_[at_];
      if (byte == 0x1B) {
        if (!escape()) return std::unexpected(error_);
      } else if (byte == 0x1D) {
        if (!group()) return std::unexpected(error_);
      } else if (byte == 0x0A) {
        ++at_;
        print_line();
      } else if (byte < 0x20) {
        return std::unexpected(where("unexpected control byte"));
      } else {
        line_.raw += static_cast<char>(byte);
        ++at_;
      }
    }
    // Every printed line must end with a line feed or ESC d, so leftover text is an error rather
    // than a dropped line.
    if (!line_.raw.empty()) return std::unexpected(where("text left without a line feed"));
    return std::move(out_);
  }

 private:
  std::string where(const std::string& what) const {
    return what + " at byte " + std::to_string(at_);
  }
  bool need(std::size_t count) {
    // Compares against the bytes left after at_, which the loop keeps at or below the size.
    if (bytes_.size() - at_ >= count) return true;
    error_ = where("truncated command");
    return false;
  }

  bool escape() {
    if (!need(2)) return false;
    const std::uint8_t command = bytes_[at_ + 1];
    if (command == '@') {
      at_ += 2;
      // ESC @ is two bytes long. It counts the reset and restores the default style, but keeps the
      // page code, the QR settings and any unfinished line text.
      ++out_.initialisations;
      style_ = PrintedLine{};
      return true;
    }
    if (!need(3)) return false;
    const std::uint8_t n = bytes_[at_ + 2];
    // Every other ESC command takes one parameter byte, so at_ moves past all three bytes before
    // the switch.
    at_ += 3;
    switch (command) {
      case 't':
        page_code_ = n;
        out_.page_codes.push_back(n);
        return true;
      case 'a':
        // Only 0, 1 and 2 map to Left, Center and Right; larger values fall through to the error.
        if (n > 2) break;
        style_.justification = static_cast<Justification>(n);
        return true;
      case 'E':
        // Only the lowest bit of n counts, so n = 2 turns bold off.
        style_.bold = (n & 1) != 0;
        return true;
      case 'd':
        // Prints the pending line and then n - 1 empty ones: n = 3 gives three line items, and n =
        // 0 still gives one.
        print_line();
        for (int i = 1; i < n; ++i) print_line();
        return true;
      default:
        break;
    }
    // Stepping back makes the reported offset point at the ESC byte of the unknown command.
    at_ -= 3;
    error_ = where("unknown ESC command");
    return false;
  }

  bool group() {
    if (!need(2)) return false;
    const std::uint8_t command = bytes_[at_ + 1];
    if (command == '!') {
      if (!need(3)) return false;
      const std::uint8_t n = bytes_[at_ + 2];
      // The high nibble is the width minus one and the low nibble the height minus one: n = 0x01
      // gives 1x2, and n = 0x11 gives 2x2.
      style_.width = (n >> 4) + 1;
      style_.height = (n & 0x0F) + 1;
      at_ += 3;
      return true;
    }
    if (command == 'V') {
      // GS V is taken as four bytes with 'A' as the third; the fourth byte is skipped unread.
      if (!need(4) || bytes_[at_ + 2] != 'A') {
        error_ = where("unknown cut");
        return false;
      }
      at_ += 4;
      out_.items.push_back({.kind = PrintedItem::Kind::Cut});
      return true;
    }
    if (command == '(') {
      if (!need(5) || bytes_[at_ + 2] != 'k') {
        error_ = where("unknown GS ( command");
        return false;
      }
      // The two bytes after GS ( k form a little-endian length that counts the byte at at_ + 5 and
      // everything after it. With length 3, the whole command is 8 bytes.
      const std::size_t length = bytes_[at_ + 3] | (std::size_t{bytes_[at_ + 4]} << 8);
      if (!need(5 + length) || length < 2 || bytes_[at_ + 5] != 0x31) {
        error_ = where("malformed QR code function");
        return false;
      }
      const std::uint8_t function = bytes_[at_ + 6];
      const auto parameters = bytes_.subspan(at_ + 7, length - 2);
      at_ += 5 + length;
      switch (function) {
        case 0x41:
          // The model arrives as a digit character, so a parameter of 0x32 gives model 2.
          qr_.model = parameters.empty() ? 0 : parameters[0] - 0x30;
          return true;
        case 0x43:
          qr_.module_size = parameters.empty() ? 0 : parameters[0];
          return true;
        case 0x45:
          // The parameter minus 0x30, masked to two bits, indexes "LMQH": 0x31 gives 'M'.
          qr_.level = parameters.empty() ? '?' : "LMQH"[(parameters[0] - 0x30) & 3];
          return true;
        case 0x50:
          if (parameters.empty() || parameters[0] != 0x30) break;
          // Data is stored only after a leading 0x30 byte and replaces any earlier data.
          qr_.data.assign(parameters.begin() + 1, parameters.end());
          return true;
        case 0x51: {
          PrintedItem item{.kind = PrintedItem::Kind::QrCode};
          item.qr = qr_;
          // Printing copies the settings gathered so far, plus the current justification; qr_
          // keeps them for later prints.
          item.qr.justification = style_.justification;
          out_.items.push_back(std::move(item));
          return true;
        }
        default:
          break;
      }
      // at_ has already moved past the command here, so the offset points just after it.
      error_ = where("unknown QR code function");
      return false;
    }
    error_ = where("unknown GS command");
    return false;
  }

  void print_line() {
    // A line takes the style in force when it ends, not when its bytes arrived.
    PrintedLine line = style_;
    line.raw = std::move(line_.raw);
    line_.raw.clear();
    // Bytes below 0x80 pass through as ASCII. Upper bytes go through the page code selected when
    // the line ends.
    for (unsigned char c : line.raw) {
      if (c < 0x80) {
        line.text += static_cast<char>(c);
      } else {
        line.text += upper_byte_text(page_code_, c);
      }
    }
    out_.items.push_back({.kind = PrintedItem::Kind::Line, .line = std::move(line)});
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
  std::string error_;
  Printout out_;
  PrintedLine style_;
  PrintedLine line_;
  PrintedQrCode qr_;
  int page_code_ = -1;
};

}  // namespace

std::vector<PrintedLine> Printout::lines() const {
  std::vector<PrintedLine> result;
  for (const PrintedItem& item : items) {
    if (item.kind == PrintedItem::Kind::Line) result.push_back(item.line);
  }
  return result;
}

std::expected<Printout, std::string> decode_escpos(
    const std::vector<std::vector<std::uint8_t>>& transfers) {
  // Joining first lets a command span two transfers.
  std::vector<std::uint8_t> joined;
  for (const auto& transfer : transfers)
    joined.insert(joined.end(), transfer.begin(), transfer.end());
  return Decoder().run(joined);
}

std::string describe(const PrintedLine& line) {
  static constexpr std::array<const char*, 3> names = {"left", "centre", "right"};
  // Justification values index names directly, so the enum must stay Left, Center, Right in that
  // order.
  std::string text = names[static_cast<int>(line.justification)];
  if (line.bold) text += " bold";
  // The size is left out when it is 1x1.
  if (line.width != 1 || line.height != 1) {
    text += ' ' + std::to_string(line.width) + 'x' + std::to_string(line.height);
  }
  return text + " |" + line.text + "|";
}

}  // namespace tolmi::testing
