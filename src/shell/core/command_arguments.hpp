#pragma once
// Readers of one command argument from a page call's arguments. Each gives the value or the
// whole argument error as the page receives it:
//   "invalid args `<key>` for command `<command>`: <reason>".
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/json/json.hpp"
#include "platform/page/command_call.hpp"
#include "printer/receipt/receipt_record.hpp"

namespace tolmi::shell {

// A call's arguments: the JSON value the page bridge parsed, or the raw bytes of a byte body.
using platform::page::CommandArguments;

// "invalid args `{key}` for command `{command}`: {reason}".
std::string argument_error(std::string_view command, std::string_view key, std::string_view reason);

// The value under `key`. The arguments must be a JSON object holding the key, matched exactly.
std::expected<const platform::json::Value*, std::string> read_command_argument(
    std::string_view command, std::string_view key, const CommandArguments& arguments);

// A JSON integer from 0 to 65535.
std::expected<std::uint16_t, std::string> read_u16_argument(std::string_view command,
                                                            std::string_view key,
                                                            const CommandArguments& arguments);

// A JSON string, taken unchanged.
std::expected<std::string, std::string> read_string_argument(std::string_view command,
                                                             std::string_view key,
                                                             const CommandArguments& arguments);

// A receipt record given as a JSON object or array.
std::expected<receipt::ReceiptData, std::string> read_receipt_argument(
    std::string_view command, std::string_view key, const CommandArguments& arguments);

}  // namespace tolmi::shell
