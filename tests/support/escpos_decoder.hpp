#pragma once
// A small ESC/POS decoder for tests: turns the bytes a printer received back into what it
// would print - lines with their justification and style, QR codes and cuts. It knows the
// commands this program sends (ESC @, ESC t, ESC a, ESC E, GS !, ESC d, LF, GS ( k, GS V)
// and reports anything else as an error, so a stray byte fails the test.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace tolmi::testing {

enum class Justification { Left, Center, Right };

struct PrintedLine {
  std::string text = {};  // UTF-8, through the selected character table as the printer shows it
  std::string raw = {};   // the bytes as received
  Justification justification = Justification::Left;
  bool bold = false;
  int width = 1;
  int height = 1;
};

struct PrintedQrCode {
  std::string data = {};
  int model = 0;        // 1 or 2
  int module_size = 0;  // 1 to 15
  char level = '?';     // 'L', 'M', 'Q' or 'H'
  Justification justification = Justification::Left;
};

struct PrintedCut {};

struct PrintedItem {
  enum class Kind { Line, QrCode, Cut } kind = Kind::Line;
  PrintedLine line = {};
  PrintedQrCode qr = {};
};

struct Printout {
  std::vector<PrintedItem> items;
  std::vector<int> page_codes;             // every ESC t n, in order
  int initialisations = 0;                 // ESC @
  std::vector<PrintedLine> lines() const;  // the printed lines only
};

// Decodes the bytes of all transfers in order as one stream.
std::expected<Printout, std::string> decode_escpos(
    const std::vector<std::vector<std::uint8_t>>& transfers);

// Describes a line as "centre bold 1x2 |text|" for readable test failures.
std::string describe(const PrintedLine& line);

}  // namespace tolmi::testing
