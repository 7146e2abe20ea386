#pragma once
// Argument readers and answers of the built-in plugins' commands. Argument errors read like
// those of the program's own commands:
//   "invalid args `<key>` for command `<command>`: <reason>".
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/webview/command_call.hpp"

namespace tolmi::platform::webview::detail {

std::string argument_error(std::string_view command, std::string_view key, std::string_view reason);

// The value under `key` of the call's JSON object, or none when the key is absent or null
// (or the arguments are not an object).
const json::Value* optional_argument(const CommandCall& call, std::string_view key);

// The value under `key`; an argument error when it is missing or the call sent bytes.
std::expected<const json::Value*, std::string> required_argument(const CommandCall& call,
                                                                 std::string_view command,
                                                                 std::string_view key);

std::expected<std::string, std::string> string_argument(const CommandCall& call,
                                                        std::string_view command,
                                                        std::string_view key);
std::expected<std::uint64_t, std::string> unsigned_argument(const CommandCall& call,
                                                            std::string_view command,
                                                            std::string_view key);
std::expected<double, std::string> number_argument(const CommandCall& call,
                                                   std::string_view command, std::string_view key);
std::expected<std::vector<std::string>, std::string> string_list_argument(const CommandCall& call,
                                                                          std::string_view command,
                                                                          std::string_view key);
// A text, or a list of texts, that becomes a file name, a path or an address for the system.
// The system takes those as C strings (open(), GLib's file and URI functions), which end at the
// first NUL, so a text holding U+0000 would name another file or address than the one given:
// it is refused with an argument error before it can be used.
std::expected<std::string, std::string> system_text_argument(const CommandCall& call,
                                                             std::string_view command,
                                                             std::string_view key);
std::expected<std::vector<std::string>, std::string> system_text_list_argument(
    const CommandCall& call, std::string_view command, std::string_view key);
// A byte array: the call's byte body, or a JSON array of integers 0 to 255 under `key`.
std::expected<std::vector<std::uint8_t>, std::string> bytes_argument(const CommandCall& call,
                                                                     std::string_view command,
                                                                     std::string_view key);

// Answers the call with `value` written compactly; with an error text when it failed.
void answer(const CommandCall& call, const std::expected<json::Value, std::string>& value);

// "Command <name> is not supported by this shell": the answer of a granted command that
// this layer does not carry out.
std::string not_supported_text(std::string_view command_name);

}  // namespace tolmi::platform::webview::detail
