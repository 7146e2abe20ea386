/*
 * Maps each TransferError to the display text the header lists. Several codes share one text, so
 * the text alone does not tell Timeout from Cancelled, or Io from Overflow.
 */
#include "platform/usb/usb_host.hpp"

namespace tolmi::platform::usb {

std::string_view transfer_error_text(TransferError error) {
  switch (error) {
    case TransferError::NoDevice:
      return "device disconnected";
    case TransferError::Pipe:
      return "endpoint STALL condition";
    case TransferError::Timeout:
    case TransferError::Interrupted:
    case TransferError::Cancelled:
      return "transfer was cancelled";
    case TransferError::Io:
    case TransferError::Overflow:
      return "hardware fault or protocol violation";
    case TransferError::Other:
      break;
  }
  return "unknown error";
}

}  // namespace tolmi::platform::usb
