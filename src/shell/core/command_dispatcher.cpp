/*
 * Routes a page command call by name to one of four runners. Each runner reads its arguments,
 * calls the printer code with the given USB host and answers through the call's responder.
 * Arguments are read in a fixed order, and the first failed read rejects the call with its error
 * text, so later arguments are never checked and no printer work starts. respond_unit turns the
 * printing outcomes into JSON null or a rejection; the list and detect results are written as
 * JSON.
 */
#include "shell/core/command_dispatcher.hpp"

#include <utility>

#include "printer/discovery/printer_discovery.hpp"
#include "printer/receipt/receipt_layout.hpp"
#include "printer/receipt/test_page.hpp"
#include "shell/core/command_arguments.hpp"

namespace tolmi::shell {
namespace {

using platform::page::CommandCall;

void run_list_usb_printers(CommandCall& call, platform::usb::UsbHost& host) {
  // Every argument is ignored.
  respond_printer_list(call.responder, discovery::list_usb_printers(host));
}

void run_detect_printer(CommandCall& call, platform::usb::UsbHost& host) {
  auto vendor_id = read_u16_argument(call.name, "vendorId", call.arguments);
  // Returning the reject call ends the runner at the first bad argument, so this rejection is the
  // call's only answer.
  if (!vendor_id) return call.responder.reject(vendor_id.error());
  auto product_id = read_u16_argument(call.name, "productId", call.arguments);
  if (!product_id) return call.responder.reject(product_id.error());
  respond_detect_result(call.responder, discovery::detect_printer(host, *vendor_id, *product_id));
}

void run_print_receipt(CommandCall& call, platform::usb::UsbHost& host) {
  // The receipt data is read before the ids, so a call with both bad data and a bad id is rejected
  // for the data.
  auto data = read_receipt_argument(call.name, "data", call.arguments);
  if (!data) return call.responder.reject(data.error());
  auto vendor_id = read_u16_argument(call.name, "vendorId", call.arguments);
  if (!vendor_id) return call.responder.reject(vendor_id.error());
  auto product_id = read_u16_argument(call.name, "productId", call.arguments);
  if (!product_id) return call.responder.reject(product_id.error());
  // The parsed record is moved into print_receipt, since nothing here uses it afterwards.
  respond_unit(call.responder,
               receipt::print_receipt(host, std::move(*data), *vendor_id, *product_id));
}

void run_print_test_page(CommandCall& call, platform::usb::UsbHost& host) {
  auto vendor_id = read_u16_argument(call.name, "vendorId", call.arguments);
  if (!vendor_id) return call.responder.reject(vendor_id.error());
  auto product_id = read_u16_argument(call.name, "productId", call.arguments);
  if (!product_id) return call.responder.reject(product_id.error());
  auto company_name = read_string_argument(call.name, "companyName", call.arguments);
  if (!company_name) return call.responder.reject(company_name.error());
  respond_unit(call.responder,
               receipt::print_test_page(host, *vendor_id, *product_id, std::move(*company_name),
                                        receipt::local_time_now));
}

}  // namespace

// Names are compared exactly with the four constants. An unknown name returns false without
// touching the responder.
bool dispatch_command(CommandCall& call, platform::usb::UsbHost& host) {
  if (call.name == LIST_USB_PRINTERS) {
    run_list_usb_printers(call, host);
  } else if (call.name == DETECT_PRINTER) {
    run_detect_printer(call, host);
  } else if (call.name == PRINT_RECEIPT) {
    run_print_receipt(call, host);
  } else if (call.name == PRINT_TEST_PAGE) {
    run_print_test_page(call, host);
  } else {
    return false;
  }
  return true;
}

bool dispatch_command(CommandCall& call) {
  // Other names leave the system's USB host untouched.
  bool known = false;
  // The name is checked against COMMAND_NAMES first, so system_usb_host() is called only for a
  // known command.
  for (std::string_view name : COMMAND_NAMES) known = known || call.name == name;
  if (!known) return false;
  return dispatch_command(call, platform::usb::system_usb_host());
}

void respond_unit(const platform::page::Responder& responder,
                  const std::expected<void, std::string>& outcome) {
  if (outcome) {
    // The page receives JSON null as the result of a successful print.
    responder.resolve_json("null");
  } else {
    responder.reject(outcome.error());
  }
}

void respond_printer_list(const platform::page::Responder& responder,
                          const std::vector<discovery::PrinterInfo>& printers) {
  responder.resolve_json(discovery::write_printer_list(printers));
}

void respond_detect_result(const platform::page::Responder& responder,
                           const discovery::DetectResult& result) {
  responder.resolve_json(discovery::write_detect_result(result));
}

}  // namespace tolmi::shell
