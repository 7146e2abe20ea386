/*
 * Reads the named arguments of a plugin command call and words the errors for them. A call's
 * arguments are either a JSON value or a raw byte payload; required_argument is the gate the typed
 * readers share, refusing a byte payload and a non-object, and each reader then checks the JSON
 * type and puts its reason into argument_error's common form. The system_text readers add a NUL
 * check on top of the string readers, and answer settles a call from a JSON value or an error
 * text.
 */
#include "platform/webview/plugin_arguments.hpp"

#include <variant>

namespace tolmi::platform::webview::detail {
namespace {

// Gives e.g. "invalid args `url` for command `open_url`: command open_url missing required key
// url".
std::string missing_key(std::string_view command, std::string_view key) {
  return argument_error(
      command, key,
      "command " + std::string(command) + " missing required key " + std::string(key));
}

// Completes both NUL refusals below, after "the text" or "the text at index i".
constexpr std::string_view NUL_REASON =
    "holds U+0000 (NUL), which no file name or address can hold";

}  // namespace

std::string argument_error(std::string_view command, std::string_view key,
                           std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

// Never fails: a byte payload, a non-object, an absent key and a key set to JSON null all give
// nullptr, so null counts as not given. The pointer points into call.arguments.
const json::Value* optional_argument(const CommandCall& call, std::string_view key) {
  const auto* value = std::get_if<json::Value>(&call.arguments);
  if (value == nullptr || !value->is_object()) return nullptr;
  auto found = value->find(key);
  if (found == value->end() || found->is_null()) return nullptr;
  return &*found;
}

std::expected<const json::Value*, std::string> required_argument(const CommandCall& call,
                                                                 std::string_view command,
                                                                 std::string_view key) {
  // A byte payload has no keys, so every named argument is refused with this reason rather than as
  // missing.
  if (std::holds_alternative<std::vector<std::uint8_t>>(call.arguments)) {
    return std::unexpected(argument_error(command, key,
                                          "command " + std::string(command) +
                                              " expected a value for key " + std::string(key) +
                                              " but the IPC call used a bytes payload"));
  }
  const auto& value = std::get<json::Value>(call.arguments);
  // Unlike optional_argument, a key present with JSON null is returned, and the reader that
  // follows decides whether null fits.
  if (!value.is_object()) return std::unexpected(missing_key(command, key));
  auto found = value.find(key);
  if (found == value.end()) return std::unexpected(missing_key(command, key));
  return &*found;
}

std::expected<std::string, std::string> string_argument(const CommandCall& call,
                                                        std::string_view command,
                                                        std::string_view key) {
  auto value = required_argument(call, command, key);
  if (!value) return std::unexpected(value.error());
  auto text = json::read_text_value(**value);
  // read_text_value's error text becomes the reason after the common prefix.
  if (!text) return std::unexpected(argument_error(command, key, text.error()));
  return text;
}

std::expected<std::uint64_t, std::string> unsigned_argument(const CommandCall& call,
                                                            std::string_view command,
                                                            std::string_view key) {
  auto value = required_argument(call, command, key);
  if (!value) return std::unexpected(value.error());
  // Only a value the JSON type holds as an unsigned integer passes; anything else is shown back in
  // the refusal as "invalid type: <the value>, expected u64".
  if (!(*value)->is_number_unsigned()) {
    return std::unexpected(argument_error(
        command, key, "invalid type: " + json::render_value(**value) + ", expected u64"));
  }
  return (*value)->get<std::uint64_t>();
}

std::expected<double, std::string> number_argument(const CommandCall& call,
                                                   std::string_view command, std::string_view key) {
  auto value = required_argument(call, command, key);
  if (!value) return std::unexpected(value.error());
  auto number = json::read_f64_value(**value);
  if (!number) return std::unexpected(argument_error(command, key, number.error()));
  return number;
}

std::expected<std::vector<std::string>, std::string> string_list_argument(const CommandCall& call,
                                                                          std::string_view command,
                                                                          std::string_view key) {
  auto value = required_argument(call, command, key);
  if (!value) return std::unexpected(value.error());
  // An empty array gives an empty list; elements are read in order and the first that is not text
  // ends the read with its reason, which names no index.
  if (!(*value)->is_array()) {
    return std::unexpected(argument_error(
        command, key, "invalid type: " + json::render_value(**value) + ", expected a sequence"));
  }
  std::vector<std::string> texts;
  for (const auto& element : **value) {
    auto text = json::read_text_value(element);
    if (!text) return std::unexpected(argument_error(command, key, text.error()));
    texts.push_back(std::move(*text));
  }
  return texts;
}

std::expected<std::string, std::string> system_text_argument(const CommandCall& call,
                                                             std::string_view command,
                                                             std::string_view key) {
  auto text = string_argument(call, command, key);
  if (text && text->find('\0') != std::string::npos) {
    return std::unexpected(argument_error(command, key, "the text " + std::string(NUL_REASON)));
  }
  return text;
}

std::expected<std::vector<std::string>, std::string> system_text_list_argument(
    const CommandCall& call, std::string_view command, std::string_view key) {
  auto texts = string_list_argument(call, command, key);
  if (!texts) return texts;
  // The index in the refusal is that of the first element holding a NUL, counted from 0.
  for (std::size_t i = 0; i < texts->size(); ++i) {
    if ((*texts)[i].find('\0') != std::string::npos) {
      return std::unexpected(argument_error(
          command, key, "the text at index " + std::to_string(i) + " " + std::string(NUL_REASON)));
    }
  }
  return texts;
}

std::expected<std::vector<std::uint8_t>, std::string> bytes_argument(const CommandCall& call,
                                                                     std::string_view command,
                                                                     std::string_view key) {
  // A byte payload is the whole answer: the key is not looked up, so any key reads the same body.
  if (const auto* body = std::get_if<std::vector<std::uint8_t>>(&call.arguments)) return *body;
  auto value = required_argument(call, command, key);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_array()) {
    return std::unexpected(argument_error(
        command, key, "invalid type: " + json::render_value(**value) + ", expected a sequence"));
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve((*value)->size());
  for (const auto& element : **value) {
    // Each element must be an unsigned integer up to 255: 255 passes, while 256 is refused as
    // "invalid value: <the element>, expected u8".
    if (!element.is_number_unsigned() || element.get<std::uint64_t>() > 255) {
      return std::unexpected(argument_error(
          command, key, "invalid value: " + json::render_value(element) + ", expected u8"));
    }
    bytes.push_back(static_cast<std::uint8_t>(element.get<std::uint64_t>()));
  }
  return bytes;
}

// Settles the call once: a value is written as compact JSON and resolved, an error text becomes
// the rejection.
void answer(const CommandCall& call, const std::expected<json::Value, std::string>& value) {
  if (value) {
    call.responder.resolve_json(json::write_compact(*value));
  } else {
    call.responder.reject(value.error());
  }
}

// Gives e.g. "Command save is not supported by this shell" for the name it is handed.
std::string not_supported_text(std::string_view command_name) {
  return "Command " + std::string(command_name) + " is not supported by this shell";
}

}  // namespace tolmi::platform::webview::detail
