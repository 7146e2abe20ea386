#pragma once
// The page bridge's wire form between the relay (bridge_relay.js) and native code: one JSON
// object per call, {"key", "origin", "document", "command", "args" | "bytes"}.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/webview/command_call.hpp"

namespace tolmi::platform::webview::detail {

// The native message handler's name and the isolated script world it lives in.
inline constexpr std::string_view BRIDGE_HANDLER_NAME = "tolmiBridge";
inline constexpr std::string_view BRIDGE_WORLD_NAME = "tolmi-bridge";
inline constexpr std::string_view BRIDGE_KEY_PLACEHOLDER = "__TOLMI_BRIDGE_KEY__";

struct BridgeMessage {
  std::string document;  // the relay's token of the calling document
  std::string origin;    // event.origin of the calling document, as the browser reported it
  std::string command;
  // The parsed arguments, or the error text the call is rejected with.
  std::expected<CommandArguments, std::string> arguments;
};

// Reads one message. Gives none (the call is dropped, unanswered) unless the text is such an
// object whose "key" equals `key`, with text members "origin", "document" and "command".
// "args" holds the arguments' JSON text; "bytes" an array of byte values instead.
std::optional<BridgeMessage> read_bridge_message(std::string_view text, std::string_view key);

// The relay script with the bridge key filled in.
std::string relay_script(std::string_view key);

}  // namespace tolmi::platform::webview::detail
