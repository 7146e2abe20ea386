/*
 * Turns a ReceiptData into commands in the printer object's queue and, through print_receipt,
 * sends them. Layout walks the receipt from top to bottom: header, title, date and buyer, sold
 * lines, totals, an optional fiscal block with a QR code, and three feeds. Each step is one
 * printer_* call made through ok(), which skips every later step once one fails and keeps that
 * first error. print_receipt opens the connection, hands it to a printer object that owns it, runs
 * the layout and then the cut and send. The format_* helpers produce the locale-independent number
 * texts that the lines use.
 */
#include "printer/receipt/receipt_layout.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "printer/receipt/amount_lines.hpp"
#include "printer/receipt/receipt_labels.hpp"

namespace tolmi::receipt {
namespace {

// Truncation toward zero, saturating at the ends of the signed 64-bit range; NaN gives 0.
std::int64_t saturating_truncate(double value) {
  // 2^63 is exactly representable as a double but INT64_MAX is not, so the range is checked
  // against 2^63 before the cast. Converting an out-of-range double to an integer is undefined
  // behaviour. -2^63 equals INT64_MIN exactly, so the lower bound returns the exact value.
  constexpr double two_to_63 = 9223372036854775808.0;
  if (std::isnan(value)) return 0;
  if (value >= two_to_63) return std::numeric_limits<std::int64_t>::max();
  if (value <= -two_to_63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

// Queues every step of the layout; `check` stops at the first failing one.
class Layout {
 public:
  Layout(PrinterObject& printer, const ReceiptData& data) : printer_(printer), data_(data) {}

  // Returns the first failing step's error; the queue then holds the commands of every step that
  // succeeded before it.
  std::expected<void, PrinterError> run() {
    const std::string dash_rule(RECEIPT_LINE_WIDTH, '-');

    // Header.
    ok([&] { return printer_init(printer_); });
    // Queued right after init and before any text, with the table chosen by language: WPC1251 for
    // "ru", WPC1257 otherwise.
    ok([&] { return printer_page_code(printer_, receipt_character_table(data_.lang)); });
    ok([&] { return printer_justify(printer_, Justify::Center); });
    bold(data_.company_name);

    // Company code and VAT code share one line as "code / vat"; a VAT code given without a company
    // code is not printed.
    if (data_.company_code) {
      std::string code = *data_.company_code;
      if (data_.vat_code) code += " / " + *data_.vat_code;
      line(code);
    }
    if (data_.company_address) line(*data_.company_address);
    line("");

    // Title, bold and double height.
    std::string title(label("receiptTitle"));
    title += ' ';
    title += label("number");
    title += ' ';
    title += data_.receipt_number;
    ok([&] { return printer_bold(printer_, true); });
    ok([&] { return printer_size(printer_, 1, 2); });
    // For example, lang "en" and receipt number "A-17" give "CASH RECEIPT No. A-17" in bold at
    // double height; size and bold are reset before the date line.
    line(title);
    ok([&] { return printer_size(printer_, 1, 1); });
    ok([&] { return printer_bold(printer_, false); });

    line(labelled("date", data_.date));
    line("");

    if (data_.buyer_name) {
      ok([&] { return printer_justify(printer_, Justify::Left); });
      line(labelled("buyer", *data_.buyer_name));
    }
    // Everything from the rule onward is left-aligned, whether or not the buyer branch already
    // switched alignment.
    ok([&] { return printer_justify(printer_, Justify::Left); });
    line(dash_rule);

    // Sold lines.
    for (const ReceiptLine& item : data_.lines) {
      line(item.description);
      // Each sold line prints twice: first the description, then an indented detail line such as "
      // 2 x <unit price> = <line total>", with both amounts written by format_cents.
      std::string detail = "  ";
      detail += format_quantity(item.quantity);
      detail += " x ";
      detail += format_cents(item.unit_price);
      detail += " = ";
      detail += format_cents(item.line_total);
      line(detail);
    }

    // Totals.
    line(dash_rule);
    line(format_amount_line(label("subtotal"), data_.subtotal));
    // One line per VAT summary entry; for example, rate 5.5 in English labels that entry's VAT
    // amount "VAT 5.5%".
    for (const VatSummaryEntry& entry : data_.vat_summary) {
      std::string text(label("vatTotal"));
      text += ' ';
      text += format_vat_rate(entry.rate);
      text += '%';
      line(format_amount_line(text, entry.vat));
    }
    bold(format_amount_line(label("total"), data_.total));
    // The rounding line, with its sign, and the bold amount to pay appear only when the rounding
    // difference is nonzero.
    if (data_.rounding_diff != 0) {
      line(format_signed_amount_line(label("rounding"), data_.rounding_diff));
      bold(format_amount_line(label("amountToPay"), data_.total_rounded));
    }
    // Tendered prints only when given and positive; change prints only inside that case, and only
    // when it is also given and positive.
    if (data_.amount_tendered && *data_.amount_tendered > 0) {
      line(format_amount_line(label("amountTendered"), *data_.amount_tendered));
      if (data_.change_amount && *data_.change_amount > 0) {
        line(format_amount_line(label("change"), *data_.change_amount));
      }
    }

    // Fiscal block.
    if (data_.fiscal) {
      const FiscalData& fiscal = *data_.fiscal;
      line("");
      line(dash_rule);
      bold(label("fiscalVerify"));
      if (fiscal.document_number) {
        line(labelled("fiscalReceiptNo", format_document_number(*fiscal.document_number)));
      }
      if (fiscal.cash_register_no) line(labelled("fiscalCashRegNo", *fiscal.cash_register_no));
      if (fiscal.signature_formatted) {
        line(labelled("fiscalSignature", *fiscal.signature_formatted));
      }
      if (fiscal.hash_formatted) line(labelled("fiscalCode", *fiscal.hash_formatted));
      // The QR code is centred between two justify steps and uses model 2, module size 6 and error
      // correction M. A URL of 7090 bytes or more fails printer_qrcode, which fails the whole
      // layout.
      if (fiscal.qr_url) {
        line("");
        ok([&] { return printer_justify(printer_, Justify::Center); });
        ok([&] {
          return printer_qrcode(printer_, *fiscal.qr_url, QrModel::Model2, 6, QrErrorCorrection::M);
        });
        ok([&] { return printer_justify(printer_, Justify::Left); });
      }
    }

    // The layout ends with the three feeds; the cut is queued later by printer_print_cut.
    for (int i = 0; i < 3; ++i) ok([&] { return printer_feed(printer_); });
    if (error_) return std::unexpected(std::move(*error_));
    return {};
  }

 private:
  // Runs one step unless an earlier one failed, keeping the first error.
  template <typename Step>
  void ok(Step&& step) {
    // Once a step has failed, later steps are not called at all, so the error reported is always
    // the first one.
    if (error_) return;
    if (auto result = step(); !result) error_ = std::move(result.error());
  }

  void line(std::string_view text) {
    ok([&] { return printer_writeln(printer_, text); });
  }
  // Bold is switched off right after the line so the style does not carry over to the next line.
  void bold(std::string_view text) {
    ok([&] { return printer_bold(printer_, true); });
    line(text);
    ok([&] { return printer_bold(printer_, false); });
  }
  // An unknown key or language gives the empty text, so a labelled line then reads ": value".
  std::string_view label(std::string_view key) const { return receipt_label(key, data_.lang); }
  std::string labelled(std::string_view key, std::string_view value) const {
    std::string text(label(key));
    text += ": ";
    text += value;
    return text;
  }

  PrinterObject& printer_;
  const ReceiptData& data_;
  std::optional<PrinterError> error_;
};

}  // namespace

const CharacterTable& receipt_character_table(std::string_view lang) {
  return lang == "ru" ? WPC1251 : WPC1257;
}

// Examples: 2.0 truncates to 2, which compares equal, giving "2". -0.0 truncates to 0, which
// equals -0.0, giving "0". 0.5 truncates to 0, which is unequal, giving "0.500". NaN never
// compares equal, and an infinity never equals the saturated value, so both go to to_chars.
std::string format_quantity(double quantity) {
  const std::int64_t whole = saturating_truncate(quantity);
  if (static_cast<double>(whole) == quantity) return std::to_string(whole);
  // Fixed notation with a precision is exact and rounds ties to even; 309 integer digits at
  // most.
  std::array<char, 400> text;
  const auto result =
      std::to_chars(text.data(), text.data() + text.size(), quantity, std::chars_format::fixed, 3);
  return std::string(text.data(), result.ptr);
}

std::string format_vat_rate(double rate) {
  // The shortest digits that read back as the same double, written out without an exponent.
  // Fixed notation alone is not enough: for large values it gives the double's exact digits
  // (1e23 as 99999999999999991611392), so the digits come from the scientific form.
  std::array<char, 32> text;
  const auto result =
      std::to_chars(text.data(), text.data() + text.size(), rate, std::chars_format::scientific);
  const std::string_view scientific(text.data(),
                                    static_cast<std::size_t>(result.ptr - text.data()));
  const std::size_t e = scientific.find('e');
  // Infinities and NaN are written by to_chars without an 'e' and are returned as written.
  if (!std::isfinite(rate) || e == std::string_view::npos) return std::string(scientific);
  std::string_view mantissa = scientific.substr(0, e);
  std::string out;
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits(mantissa.substr(0, 1));
  if (mantissa.size() > 2) digits += mantissa.substr(2);  // the digits after "d."
  int exponent = 0;
  const std::string_view exponent_text = scientific.substr(e + 1);
  // from_chars does not accept a leading '+', so it is skipped; a '-' is parsed as the sign.
  const char* begin = exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0);
  std::from_chars(begin, exponent_text.data() + exponent_text.size(), exponent);
  // The number of digits before the decimal point.
  const int whole = exponent + 1;
  const int count = static_cast<int>(digits.size());
  if (whole >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(whole - count), '0');
  } else if (whole > 0) {
    out += std::string_view(digits).substr(0, static_cast<std::size_t>(whole));
    out += '.';
    out += std::string_view(digits).substr(static_cast<std::size_t>(whole));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-whole), '0');
    out += digits;
  }
  return out;
}

std::string format_document_number(std::int64_t number) {
  return std::to_string(number);
}

std::expected<void, PrinterError> layout_receipt(PrinterObject& printer, const ReceiptData& data) {
  return Layout(printer, data).run();
}

std::expected<void, std::string> print_receipt(platform::usb::UsbHost& host, ReceiptData data,
                                               std::uint16_t vendor_id, std::uint16_t product_id) {
  // Failures to open are wrapped with their own prefix; a failure in the layout or in
  // printer_print_cut is reported as "Failed to build receipt".
  auto connection = open_usb_printer_driver(host, vendor_id, product_id);
  if (!connection) {
    return std::unexpected("Failed to open USB printer: " +
                           describe_printer_error(connection.error()));
  }
  PrinterObject printer = new_printer(std::move(*connection));
  auto built = layout_receipt(printer, data);
  // Sending happens only after the whole layout was queued, so a failed layout sends nothing to
  // the printer.
  if (built) built = printer_print_cut(printer);
  if (!built) {
    return std::unexpected("Failed to build receipt: " + describe_printer_error(built.error()));
  }
  return {};  // the printer object releases the connection on every path
}

std::expected<void, std::string> print_receipt(ReceiptData data, std::uint16_t vendor_id,
                                               std::uint16_t product_id) {
  return print_receipt(platform::usb::system_usb_host(), std::move(data), vendor_id, product_id);
}

}  // namespace tolmi::receipt
