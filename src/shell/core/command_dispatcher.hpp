#pragma once
// The handler of the page's own commands: list_usb_printers, detect_printer, print_receipt and
// print_test_page. It reads each call's arguments in a fixed order, runs the command body
// synchronously on the calling (UI) thread and answers the page once. It keeps no state.
#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/page/command_call.hpp"
#include "platform/usb/usb_host.hpp"
#include "printer/discovery/printer_info.hpp"

namespace tolmi::shell {

inline constexpr std::string_view LIST_USB_PRINTERS = "list_usb_printers";
inline constexpr std::string_view DETECT_PRINTER = "detect_printer";
inline constexpr std::string_view PRINT_RECEIPT = "print_receipt";
inline constexpr std::string_view PRINT_TEST_PAGE = "print_test_page";

inline constexpr std::array<std::string_view, 4> COMMAND_NAMES = {LIST_USB_PRINTERS, DETECT_PRINTER,
                                                                  PRINT_RECEIPT, PRINT_TEST_PAGE};

// Gives true once a call named (byte for byte) like one of the four commands has been
// answered; false, leaving the call unanswered, for any other name. The bodies use `host`.
bool dispatch_command(platform::page::CommandCall& call, platform::usb::UsbHost& host);
// The same over the system's USB host: the application's command handler.
bool dispatch_command(platform::page::CommandCall& call);

// Answers: JSON null on success, the error text as the rejection otherwise.
void respond_unit(const platform::page::Responder& responder,
                  const std::expected<void, std::string>& outcome);
// The printers as a JSON array of PrinterInfo objects.
void respond_printer_list(const platform::page::Responder& responder,
                          const std::vector<discovery::PrinterInfo>& printers);
// The DetectResult object.
void respond_detect_result(const platform::page::Responder& responder,
                           const discovery::DetectResult& result);

}  // namespace tolmi::shell
