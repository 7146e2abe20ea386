#pragma once
// The test page: a short fixed page, centred, headed by a company name, so that the user sees
// that the printer is reachable and prints.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/usb/usb_host.hpp"
#include "printer/receipt/local_time.hpp"

namespace tolmi::receipt {

// Prints the test page on the printer with both ids. On failure, the failing step's message
// with the printer error's display text, e.g. "Failed to open USB printer: IO error: USB
// device not found" or "Cut error: IO error: device disconnected".
std::expected<void, std::string> print_test_page(std::uint16_t vendor_id, std::uint16_t product_id,
                                                 std::string company_name);
std::expected<void, std::string> print_test_page(platform::usb::UsbHost& host,
                                                 std::uint16_t vendor_id, std::uint16_t product_id,
                                                 std::string company_name,
                                                 const LocalTimeSource& now);

// The steps themselves; print_test_page keeps the company name and hands a view of it here.
std::expected<void, std::string> print_test_page_body(platform::usb::UsbHost& host,
                                                      std::uint16_t vendor_id,
                                                      std::uint16_t product_id,
                                                      std::string_view company_name,
                                                      const LocalTimeSource& now);

}  // namespace tolmi::receipt
