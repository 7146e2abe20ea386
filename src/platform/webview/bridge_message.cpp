#include "platform/webview/bridge_message.hpp"

#include <cstdint>
#include <vector>

#include "tolmi/embedded/bridge_relay_script.hpp"

namespace tolmi::platform::webview::detail {
namespace {

// Compares without stopping at the first difference.
bool same_key(std::string_view given, std::string_view key) {
  if (key.empty() || given.size() != key.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < key.size(); ++i) {
    difference |= static_cast<unsigned char>(given[i] ^ key[i]);
  }
  return difference == 0;
}

const std::string* text_member(const json::Value& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

}  // namespace

std::optional<BridgeMessage> read_bridge_message(std::string_view text, std::string_view key) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value& object = *parsed;
  const std::string* given_key = text_member(object, "key");
  if (given_key == nullptr || !same_key(*given_key, key)) return std::nullopt;
  const std::string* origin = text_member(object, "origin");
  const std::string* document = text_member(object, "document");
  const std::string* command = text_member(object, "command");
  if (origin == nullptr || document == nullptr || command == nullptr) return std::nullopt;

  BridgeMessage message{*document, *origin, *command, CommandArguments{}};
  if (auto bytes = object.find("bytes"); bytes != object.end()) {
    std::vector<std::uint8_t> body;
    if (!bytes->is_array()) return std::nullopt;
    body.reserve(bytes->size());
    for (const auto& byte : *bytes) {
      if (!byte.is_number_unsigned() || byte.get<std::uint64_t>() > 255) return std::nullopt;
      body.push_back(static_cast<std::uint8_t>(byte.get<std::uint64_t>()));
    }
    message.arguments = CommandArguments{std::move(body)};
    return message;
  }
  const std::string* args = text_member(object, "args");
  if (args == nullptr) return std::nullopt;
  auto arguments = json::parse(*args);
  if (arguments) {
    message.arguments = CommandArguments{std::move(*arguments)};
  } else {
    message.arguments =
        std::unexpected("invalid arguments for command " + *command + ": " + arguments.error());
  }
  return message;
}

std::string relay_script(std::string_view key) {
  std::string script(embedded::bridge_relay_script_text());
  if (auto at = script.find(BRIDGE_KEY_PLACEHOLDER); at != std::string::npos) {
    script.replace(at, BRIDGE_KEY_PLACEHOLDER.size(), key);
  }
  return script;
}

}  // namespace tolmi::platform::webview::detail
