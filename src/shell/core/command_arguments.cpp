/*
 * Reads single named arguments from a page call and builds the error text the page sees.
 * read_command_argument finds the value under a key. The typed readers pass that value to a JSON
 * or receipt reader and, through with_context, wrap any reader failure in the same "invalid args"
 * form. Lookup failures are already wrapped, so they pass up unchanged.
 */
#include "shell/core/command_arguments.hpp"

namespace tolmi::shell {
namespace {

using platform::json::Value;

// Adds the command and key to a reader's bare reason: a reason R for key vendorId of
// detect_printer becomes "invalid args `vendorId` for command `detect_printer`: R".
template <typename T>
std::expected<T, std::string> with_context(std::string_view command, std::string_view key,
                                           std::expected<T, std::string> read) {
  if (!read) return std::unexpected(argument_error(command, key, read.error()));
  return read;
}

}  // namespace

std::string argument_error(std::string_view command, std::string_view key,
                           std::string_view reason) {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command;
  text += "`: ";
  text += reason;
  return text;
}

std::expected<const Value*, std::string> read_command_argument(std::string_view command,
                                                               std::string_view key,
                                                               const CommandArguments& arguments) {
  const auto* json = std::get_if<Value>(&arguments);
  // A bytes payload has no keys, so every lookup fails here with a reason that names both the
  // command and the key.
  if (json == nullptr) {
    std::string reason = "command ";
    reason += command;
    reason += " expected a value for key ";
    reason += key;
    reason += " but the IPC call used a bytes payload";
    return std::unexpected(argument_error(command, key, reason));
  }
  // A JSON value that is not an object is treated like an object lacking the key: both fall
  // through to the missing-key error.
  if (json->is_object()) {
    auto found = json->find(std::string(key));
    // The pointer points into the arguments' JSON, so it is valid only while `arguments` lives
    // unchanged.
    if (found != json->end()) return &*found;
  }
  std::string reason = "command ";
  reason += command;
  reason += " missing required key ";
  reason += key;
  return std::unexpected(argument_error(command, key, reason));
}

std::expected<std::uint16_t, std::string> read_u16_argument(std::string_view command,
                                                            std::string_view key,
                                                            const CommandArguments& arguments) {
  auto value = read_command_argument(command, key, arguments);
  // Lookup errors already carry the argument_error prefix and are passed on without a second one.
  if (!value) return std::unexpected(value.error());
  return with_context(command, key, platform::json::read_u16_value(**value));
}

std::expected<std::string, std::string> read_string_argument(std::string_view command,
                                                             std::string_view key,
                                                             const CommandArguments& arguments) {
  auto value = read_command_argument(command, key, arguments);
  if (!value) return std::unexpected(value.error());
  return with_context(command, key, platform::json::read_text_value(**value));
}

std::expected<receipt::ReceiptData, std::string> read_receipt_argument(
    std::string_view command, std::string_view key, const CommandArguments& arguments) {
  auto value = read_command_argument(command, key, arguments);
  if (!value) return std::unexpected(value.error());
  return with_context(command, key, receipt::read_receipt_argument(**value));
}

}  // namespace tolmi::shell
