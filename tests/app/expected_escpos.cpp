/*
 * Builds, byte by byte, what the printer must receive for the tests' sample receipt and for the
 * printer test page, plus helpers for checking and printing those bytes. printer_text turns UTF-8
 * into single-byte code-page text through iconv, one character at a time. expected_receipt
 * combines it with the per-language Labels, cents() and amount_line() into a list of transfers,
 * one string per bulk OUT transfer, mirroring the values in test_receipt; test_receipt_array gives
 * the same record in positional form. The values in test_receipt and the literals in
 * expected_receipt must be changed together.
 */
#include "expected_escpos.hpp"

#include <iconv.h>

#include <cstdio>
#include <map>

namespace tolmi::apptest {
namespace {

// Characters per printed line: the dash rule and amount_line both fill exactly this many columns.
constexpr std::size_t kWidth = 48;
const std::string kInit = "\x1b\x40";
const std::string kLineFeed = "\x1b\x64\x01";
const std::string kBoldOn = "\x1b\x45\x01";
const std::string kBoldOff = std::string("\x1b\x45\x00", 3);
const std::string kLeft = std::string("\x1b\x61\x00", 3);
const std::string kCentre = "\x1b\x61\x01";
const std::string kCut = std::string("\x1d\x56\x41\x00", 4);
const std::string kSizeNormal = std::string("\x1d\x21\x00", 3);

// Length in bytes of the UTF-8 sequence that starts with `lead`.
std::size_t sequence_length(unsigned char lead) {
  // Classifies by the lead byte's high bits: 0xxxxxxx is one byte, 110xxxxx two, 1110xxxx three,
  // and anything else is counted as four.
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  return 4;
}

std::size_t code_points(std::string_view utf8) {
  std::size_t n = 0;
  // Counts characters, not bytes, by stepping over whole sequences: "Grąža" is 7 bytes but 5 code
  // points.
  for (std::size_t i = 0; i < utf8.size(); i += sequence_length(utf8[i])) ++n;
  return n;
}

// The amount of cents as text: "-0.02", "3.31".
std::string cents(long long value) {
  char buf[32];
  // Works on the magnitude so the sign is printed once and the cents part is never negative;
  // subtracting in unsigned arithmetic also handles LLONG_MIN. -2 gives magnitude 2, printed as
  // "-0.02".
  unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                           : static_cast<unsigned long long>(value);
  std::snprintf(buf, sizeof buf, "%s%llu.%02llu", value < 0 ? "-" : "", magnitude / 100,
                magnitude % 100);
  return buf;
}

std::string amount_line(const std::string& label, const std::string& amount) {
  std::string left = label + ":";
  std::string right = amount + " EUR";
  // Width is counted in code points because printer_text later turns each character of the code
  // page into one byte; the amount is ASCII, so its size is its width. "PVM 21%:" (8) plus "0.69
  // EUR" (8) leaves 32 spaces for 48 columns.
  std::size_t used = code_points(left) + right.size();
  // A line already 48 columns or wider gets no padding instead of an underflowed count.
  return left + std::string(used < kWidth ? kWidth - used : 0, ' ') + right;
}

// Per-language printing data: the iconv name of the printer code page, the byte sent after ESC t
// to select the matching table, and the labels by key.
struct Labels {
  const char* code_page;
  char table;  // ESC t n
  std::map<std::string, std::string> text;
};

// The statics are built once on first use; any lang other than "ru", unknown ones included, gets
// the Lithuanian labels.
const Labels& labels(const std::string& lang) {
  static const Labels lt{"WINDOWS-1257",
                         0x33,
                         {{"receiptTitle", "KASOS ČEKIS"},
                          {"number", "Nr."},
                          {"date", "Data"},
                          {"subtotal", "Suma be PVM"},
                          {"vatTotal", "PVM"},
                          {"total", "Iš viso"},
                          {"rounding", "Apvalinimas"},
                          {"amountToPay", "Mokėti"},
                          {"amountTendered", "Gauta"},
                          {"change", "Grąža"},
                          {"fiscalVerify", "KVITO PATIKRINIMUI VMI"},
                          {"fiscalReceiptNo", "Kvito numeris"},
                          {"fiscalCashRegNo", "Kasos aparato nr."},
                          {"fiscalSignature", "Kvito parašas"},
                          {"fiscalCode", "Kvito kodas"}}};
  static const Labels ru{"WINDOWS-1251",
                         0x2E,
                         {{"receiptTitle", "КАССОВЫЙ ЧЕК"},
                          {"number", "№"},
                          {"date", "Дата"},
                          {"subtotal", "Сумма без НДС"},
                          {"vatTotal", "НДС"},
                          {"total", "Всего"},
                          {"rounding", "Округление"},
                          {"amountToPay", "К оплате"},
                          {"amountTendered", "Получено"},
                          {"change", "Сдача"},
                          {"fiscalVerify", "ПРОВЕРКА ЧЕКА VMI"},
                          {"fiscalReceiptNo", "Номер чека"},
                          {"fiscalCashRegNo", "Номер кассы"},
                          {"fiscalSignature", "Подпись чека"},
                          {"fiscalCode", "Код чека"}}};
  return lang == "ru" ? ru : lt;
}

}  // namespace

std::string printer_text(std::string_view utf8, const char* code_page) {
  std::string out;
  // One conversion descriptor serves the whole text; its shift state is reset before each
  // character below.
  iconv_t cd = iconv_open(code_page, "UTF-8");
  for (std::size_t i = 0; i < utf8.size();) {
    // min() keeps a sequence truncated at the end of the input inside the view.
    std::size_t len = std::min(sequence_length(utf8[i]), utf8.size() - i);
    std::string ch(utf8.substr(i, len));
    i += len;
    // Tested before the ASCII shortcut, since "-" is one byte and would otherwise be copied
    // unchanged.
    if (ch == "-") {
      out += '\xAD';
      continue;
    }
    if (len == 1) {
      out += ch;
      continue;
    }
    char in_buf[8];
    char out_buf[8];
    ch.copy(in_buf, len);
    char* in_ptr = in_buf;
    char* out_ptr = out_buf;
    std::size_t in_left = len;
    std::size_t out_left = sizeof out_buf;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    // A character counts as converted only when iconv succeeds and writes exactly one byte: "Š"
    // under WINDOWS-1257 gives one byte, while a Cyrillic letter fails there and keeps its UTF-8
    // bytes.
    if (iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left) != static_cast<std::size_t>(-1) &&
        sizeof out_buf - out_left == 1) {
      out += out_buf[0];
    } else {
      out += ch;  // not in the code page: its UTF-8 bytes
    }
  }
  iconv_close(cd);
  return out;
}

// Amounts are integers in cents; the second line uses non-integer JSON numbers (0.5 and 21.0)
// where the first uses integers.
nlohmann::json test_receipt(const std::string& lang) {
  return {
      {"companyName", "UAB Šviesa-1"},
      {"companyCode", "123456789"},
      {"vatCode", "LT123456789"},
      {"companyAddress", "Gedimino pr. 1, Vilnius"},
      {"receiptNumber", "0042"},
      {"date", "2025-03-01 10:15"},
      {"buyerName", nullptr},
      {"lang", lang},
      {"lines",
       {{{"description", "Kava"},
         {"quantity", 2},
         {"unitPrice", 150},
         {"vatRate", 21},
         {"lineTotal", 300}},
        {{"description", "Cukrus"},
         {"quantity", 0.5},
         {"unitPrice", 200},
         {"vatRate", 21.0},
         {"lineTotal", 100}}}},
      {"subtotal", 331},
      {"vatTotal", 69},
      {"total", 400},
      {"totalRounded", 398},
      {"roundingDiff", -2},
      {"amountTendered", 500},
      {"changeAmount", 102},
      {"vatSummary", {{{"rate", 21}, {"base", 331}, {"vat", 69}, {"total", 400}}}},
      {"fiscal",
       {{"documentNumber", 17},
        {"cashRegisterNo", "K-01"},
        {"signatureFormatted", "AB12 CD34"},
        {"hashFormatted", "9F3A"},
        {"qrUrl", "https://vmi.example/patikra?id=42"}}},
  };
}

nlohmann::json test_receipt_array(const std::string& lang) {
  // Field order of the array form; the indexes 8 (lines) and 16 (vatSummary) used below depend on
  // it.
  static const char* const kFields[] = {
      "companyName",  "companyCode", "vatCode",      "companyAddress", "receiptNumber",
      "date",         "buyerName",   "lang",         "lines",          "subtotal",
      "vatTotal",     "total",       "totalRounded", "roundingDiff",   "amountTendered",
      "changeAmount", "vatSummary",  "fiscal"};
  nlohmann::json object = test_receipt(lang);
  nlohmann::json array = nlohmann::json::array();
  for (const char* field : kFields) array.push_back(object[field]);
  // The nested records in array form too.
  for (auto& line : array[8]) {
    // Each line object is replaced in place by [description, quantity, unitPrice, vatRate,
    // lineTotal].
    line = {line["description"], line["quantity"], line["unitPrice"], line["vatRate"],
            line["lineTotal"]};
  }
  for (auto& entry : array[16]) {
    // Each VAT summary entry becomes [rate, base, vat, total].
    entry = {entry["rate"], entry["base"], entry["vat"], entry["total"]};
  }
  return array;
}

Transfers expected_receipt(const std::string& lang) {
  const Labels& l = labels(lang);
  // All visible text goes through the language's code page; control sequences are pushed as raw
  // bytes.
  auto text = [&](const std::string& s) { return printer_text(s, l.code_page); };
  auto label = [&](const char* key) { return l.text.at(key); };
  // A full-width rule of 0xAD bytes, the byte printer_text uses for "-".
  const std::string dash = std::string(kWidth, '\xAD');
  Transfers t;
  // Each text line is two transfers, the converted text and then a feed, so an empty line adds an
  // empty transfer.
  auto line = [&](const std::string& s) {
    t.push_back(text(s));
    t.push_back(kLineFeed);
  };
  t.push_back(kInit);
  // Selects the printer table for l.code_page: ESC t followed by the table byte.
  t.push_back(std::string("\x1b\x74", 2) + l.table);
  t.push_back(kCentre);
  t.push_back(kBoldOn);
  line("UAB Šviesa-1");
  t.push_back(kBoldOff);
  line("123456789 / LT123456789");
  line("Gedimino pr. 1, Vilnius");
  line("");
  t.push_back(kBoldOn);
  // The title is printed in a larger size; kSizeNormal after it restores the normal size before
  // bold is turned off.
  t.push_back("\x1d\x21\x01");
  line(label("receiptTitle") + " " + label("number") + " 0042");
  t.push_back(kSizeNormal);
  t.push_back(kBoldOff);
  line(label("date") + ": 2025-03-01 10:15");
  line("");
  t.push_back(kLeft);
  t.push_back(dash);
  t.push_back(kLineFeed);
  line("Kava");
  line("  2 x 1.50 = 3.00");
  line("Cukrus");
  line("  0.500 x 2.00 = 1.00");
  t.push_back(dash);
  t.push_back(kLineFeed);
  line(amount_line(label("subtotal"), cents(331)));
  line(amount_line(label("vatTotal") + " 21%", cents(69)));
  t.push_back(kBoldOn);
  line(amount_line(label("total"), cents(400)));
  t.push_back(kBoldOff);
  // cents(-2) gives "-0.02", the difference between 4.00 and 3.98.
  line(amount_line(label("rounding"), cents(-2)));
  t.push_back(kBoldOn);
  line(amount_line(label("amountToPay"), cents(398)));
  t.push_back(kBoldOff);
  line(amount_line(label("amountTendered"), cents(500)));
  line(amount_line(label("change"), cents(102)));
  line("");
  t.push_back(dash);
  t.push_back(kLineFeed);
  t.push_back(kBoldOn);
  line(label("fiscalVerify"));
  t.push_back(kBoldOff);
  line(label("fiscalReceiptNo") + ": 17");
  line(label("fiscalCashRegNo") + ": K-01");
  line(label("fiscalSignature") + ": AB12 CD34");
  line(label("fiscalCode") + ": 9F3A");
  line("");
  t.push_back(kCentre);
  const std::string qr_data = "https://vmi.example/patikra?id=42";
  // The QR commands form one transfer; their fixed parts are built with explicit lengths because
  // several contain 0x00, which would end a plain string literal early.
  std::string qr = std::string("\x1d\x28\x6b\x04\x00\x31\x41\x32\x00", 9) +
                   std::string("\x1d\x28\x6b\x03\x00\x31\x43\x06", 8) +
                   std::string("\x1d\x28\x6b\x03\x00\x31\x45\x31", 8);
  // The length counts the three bytes written after it plus the data: 33 bytes of URL give 36,
  // sent low byte first as 36, 0.
  std::size_t store = qr_data.size() + 3;
  qr += std::string("\x1d\x28\x6b", 3) + static_cast<char>(store & 0xFF) +
        static_cast<char>(store >> 8) + "\x31\x50\x30" + qr_data;
  qr += std::string("\x1d\x28\x6b\x03\x00\x31\x51\x30", 8);
  t.push_back(qr);
  t.push_back(kLeft);
  // Three feeds, each its own transfer, before the cut.
  for (int i = 0; i < 3; ++i) t.push_back(kLineFeed);
  t.push_back(kCut);
  return t;
}

// Only the company name is converted; the other texts are ASCII, and each empty string is a blank
// line sent as a transfer of its own. The code page and table are the Lithuanian ones whatever the
// language.
Transfers expected_test_page(std::string_view company_name) {
  const char* cp = "WINDOWS-1257";
  return {kInit,
          "\x1b\x74\x33",
          kCentre,
          kBoldOn,
          printer_text(company_name, cp),
          kLineFeed,
          kBoldOff,
          "",
          kLineFeed,
          "\x1d\x21\x11",
          "TEST PRINT",
          kLineFeed,
          kSizeNormal,
          "",
          kLineFeed,
          "",  // the time stamp
          kLineFeed,
          std::string(kWidth, '\xAD'),
          kLineFeed,
          "Printer OK",
          kLineFeed,
          kLineFeed,
          kLineFeed,
          kLineFeed,
          kCut};
}

bool is_time_stamp(std::string_view b) {
  // Fixed layout: bytes 4 and 7 are 0xAD, byte 10 a space, bytes 13 and 16 colons, and every other
  // byte an ASCII digit; the digits are not checked against a real calendar.
  if (b.size() != 19) return false;
  for (std::size_t i = 0; i < b.size(); ++i) {
    char expected = i == 4 || i == 7 ? '\xAD' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : '0';
    if (expected == '0' ? (b[i] < '0' || b[i] > '9') : b[i] != expected) return false;
  }
  return true;
}

std::string hex(std::string_view bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    // Each byte takes two hex digits and a space, plus the terminator, which fills buf exactly.
    std::snprintf(buf, sizeof buf, "%02X ", c);
    out += buf;
  }
  // Drops the trailing space; empty input gives an empty string.
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace tolmi::apptest
