/*
 * Prints the fixed test page: opens the USB printer by vendor and product id, then sends init,
 * code page, centring, the bold company name, a double-size heading, the time stamp, a dash rule
 * and a status line, then three feeds and a cut. Each printer call is wrapped by step, which turns
 * a failure into its step's message followed by the printer error's display text. The chain stops
 * at the first failure and returns that text. The two print_test_page overloads only forward; the
 * shorter one supplies the system USB host and local_time_now.
 */
#include "printer/receipt/test_page.hpp"

#include "printer/receipt/amount_lines.hpp"
#include "printer/receipt/printer_command_stream.hpp"

namespace tolmi::receipt {
namespace {

// Runs one printer step; on failure, gives the step's message with the error's display text.
template <typename Step>
std::expected<void, std::string> step(std::string_view message, Step&& operation) {
  // The operation runs exactly once, and its error is joined directly after the prefix, so "Feed
  // error: " is followed by describe_printer_error's text with no separator added.
  if (auto result = operation(); !result) {
    return std::unexpected(std::string(message) + describe_printer_error(result.error()));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> print_test_page_body(platform::usb::UsbHost& host,
                                                      std::uint16_t vendor_id,
                                                      std::uint16_t product_id,
                                                      std::string_view company_name,
                                                      const LocalTimeSource& now) {
  auto connection = open_usb_printer_driver(host, vendor_id, product_id);
  // No printer object exists yet, so an open failure returns at once with its own prefix instead
  // of going through step.
  if (!connection) {
    return std::unexpected("Failed to open USB printer: " +
                           describe_printer_error(connection.error()));
  }
  PrinterObject printer = new_printer(std::move(*connection));
  // The time stamp is taken once, before anything is printed.
  const std::string time_stamp = now();
  // A rule of dashes as wide as one receipt line, RECEIPT_LINE_WIDTH characters.
  const std::string dash_rule(RECEIPT_LINE_WIDTH, '-');

  using Result = std::expected<void, std::string>;
  const auto write = [&](std::string_view text) {
    return step("Write error: ", [&] { return printer_writeln(printer, text); });
  };
  const auto size = [&](std::uint8_t width, std::uint8_t height) {
    return step("Size error: ", [&] { return printer_size(printer, width, height); });
  };
  const auto feed = [&] { return step("Feed error: ", [&] { return printer_feed(printer); }); };
  const auto bold = [&](bool on) {
    return step("Bold error: ", [&] { return printer_bold(printer, on); });
  };

  // Each later step runs only while result still holds success, so the caller gets the first
  // failing step's message and nothing after it is sent to the printer.
  Result result = step("Init error: ", [&] { return printer_init(printer); });
  if (result)
    result = step("Page code error: ", [&] { return printer_page_code(printer, WPC1257); });
  if (result)
    result = step("Justify error: ", [&] { return printer_justify(printer, Justify::Center); });
  if (result) result = bold(true);
  if (result) result = write(company_name);
  if (result) result = bold(false);
  if (result) result = write("");
  // Double width and height apply only to the heading; size(1, 1) restores normal size before the
  // time stamp.
  if (result) result = size(2, 2);
  if (result) result = write("TEST PRINT");
  if (result) result = size(1, 1);
  if (result) result = write("");
  if (result) result = write(time_stamp);
  if (result) result = write(dash_rule);
  if (result) result = write("Printer OK");
  // Three feeds advance the paper before the cut; a failed feed ends the loop.
  for (int i = 0; i < 3 && result; ++i) result = feed();
  if (result) result = step("Cut error: ", [&] { return printer_print_cut(printer); });
  return result;  // the printer object releases the connection here, on every path
}

std::expected<void, std::string> print_test_page(platform::usb::UsbHost& host,
                                                 std::uint16_t vendor_id, std::uint16_t product_id,
                                                 std::string company_name,
                                                 const LocalTimeSource& now) {
  // print_test_page owns company_name as a std::string, so the view handed to the body stays valid
  // for the whole call.
  return print_test_page_body(host, vendor_id, product_id, company_name, now);
}

std::expected<void, std::string> print_test_page(std::uint16_t vendor_id, std::uint16_t product_id,
                                                 std::string company_name) {
  return print_test_page(platform::usb::system_usb_host(), vendor_id, product_id,
                         std::move(company_name), local_time_now);
}

}  // namespace tolmi::receipt
