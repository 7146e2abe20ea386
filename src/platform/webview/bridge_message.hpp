#pragma once
// The page bridge's wire form between the relay (bridge_relay.js) and native code. The relay
// posts one JavaScript object per call: "envelope", a small JSON text
// {"key", "origin", "document", "command"}, and beside it the call's body, either "args" (the
// arguments' JSON text) or "bytes" (a byte body as standard base64 with padding). Admission
// needs the envelope only; the body is copied and read only for an admitted call. For a large
// body the relay first posts the envelope with "admit" (true) and no body: native code answers
// null when the call is admitted, or rejects it with the refusal text; only an admitted call
// is then posted again with its body.
//
// A command name longer than BRIDGE_COMMAND_NAME_LIMIT never reaches native code: the relay
// refuses a "plugin:" name itself, and posts a call with any other such name as above but with
// the stand-in name "(over-long name)", which is no command's, in its envelope; it puts the
// name back in place of the stand-in in the answer.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webview/command_call.hpp"

namespace tolmi::platform::webview::detail {

// The native message handler's name and the isolated script world it lives in.
inline constexpr std::string_view BRIDGE_HANDLER_NAME = "tolmiBridge";
inline constexpr std::string_view BRIDGE_WORLD_NAME = "tolmi-bridge";
inline constexpr std::string_view BRIDGE_KEY_PLACEHOLDER = "__TOLMI_BRIDGE_KEY__";

// The longest command name, in bytes of UTF-8, that the relay posts to native code. The longest
// names that commands have are 41 bytes ("plugin:menu|set_as_windows_menu_for_nsapp" of the
// grant table) and 17 bytes ("list_usb_printers", of the program's own), so every call that a
// command can take still travels, with room for longer names later; a longer name, which only
// a page's mistake or malice makes, stays in the page's process, as WebKit would otherwise copy
// its envelope whole into the UI process. The bridge's tests check that every command's name
// fits.
inline constexpr std::size_t BRIDGE_COMMAND_NAME_LIMIT = 256;
inline constexpr std::string_view BRIDGE_NAME_LIMIT_PLACEHOLDER = "__TOLMI_COMMAND_NAME_LIMIT__";

struct BridgeEnvelope {
  std::string document;  // the relay's token of the calling document
  std::string origin;    // event.origin of the calling document, as the browser reported it
  std::string command;
};

// Reads a call's envelope. Gives none (the call is dropped, unanswered) unless the text is a
// JSON object whose "key" equals `key`, with text members "origin", "document" and "command".
std::optional<BridgeEnvelope> read_bridge_envelope(std::string_view text, std::string_view key);

// The arguments of an admitted call from its "args" JSON text, or the error text the call is
// rejected with ("invalid arguments for command <name>: " and the parser's text).
std::expected<CommandArguments, std::string> read_bridge_arguments(std::string_view command,
                                                                   std::string_view args_text);

// A byte body from its base64 text (standard alphabet, padded to a multiple of four). Gives
// none for any other text: the relay never sends one, so such a call is dropped.
std::optional<std::vector<std::uint8_t>> decode_bridge_bytes(std::string_view base64);

// The relay script with the bridge key and BRIDGE_COMMAND_NAME_LIMIT filled in.
std::string relay_script(std::string_view key);

}  // namespace tolmi::platform::webview::detail
