/*
 * Checks that transfer_error_text gives the expected text for every TransferError in the table,
 * including the codes that share one text.
 */
#include <gtest/gtest.h>

#include "platform/usb/usb_host.hpp"

namespace tolmi::platform::usb {
namespace {

TEST(TransferErrorText, EachErrorHasItsText) {
  // Several errors share a text: Timeout, Interrupted and Cancelled all give the cancellation
  // text, and Io and Overflow both give the fault text.
  const std::pair<TransferError, std::string_view> cases[] = {
      {TransferError::NoDevice, "device disconnected"},
      {TransferError::Pipe, "endpoint STALL condition"},
      {TransferError::Timeout, "transfer was cancelled"},
      {TransferError::Interrupted, "transfer was cancelled"},
      {TransferError::Cancelled, "transfer was cancelled"},
      {TransferError::Io, "hardware fault or protocol violation"},
      {TransferError::Overflow, "hardware fault or protocol violation"},
      {TransferError::Other, "unknown error"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(transfer_error_text(error), text);
}

}  // namespace
}  // namespace tolmi::platform::usb
