/*
 * Reads what the relay posts and builds the relay script. read_bridge_envelope parses the envelope
 * and checks it against the bridge key. read_bridge_arguments parses an admitted call's "args"
 * text. decode_bridge_bytes turns a "bytes" body into raw bytes by the standard padded base64
 * rules, refusing any text that another encoder could also produce for the same bytes.
 * relay_script fills the key into the embedded relay text, so the key the relay sends is the one
 * read_bridge_envelope compares against. The functions share no state.
 */
#include "platform/webview/bridge_message.hpp"

#include <array>

#include "platform/webview/script_text.hpp"
#include "tolmi/embedded/bridge_relay_script.hpp"

namespace tolmi::platform::webview::detail {
namespace {

// Compares without stopping at the first difference.
bool same_key(std::string_view given, std::string_view key) {
  // An empty key matches nothing, so a message is never accepted against an unset key; past the
  // length test the loop visits every byte, so its time depends on the length alone.
  if (key.empty() || given.size() != key.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < key.size(); ++i) {
    // OR-ing each XOR keeps any difference set until the end instead of breaking out early.
    difference |= static_cast<unsigned char>(given[i] ^ key[i]);
  }
  return difference == 0;
}

const std::string* text_member(const json::Value& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return nullptr;
  // The pointer points into `object` and is valid only as long as the parsed value lives.
  return found->get_ptr<const std::string*>();
}

constexpr int NOT_BASE64 = -1;

// The six-bit value of each base64 character, NOT_BASE64 for every other byte.
constexpr std::array<int, 256> BASE64_VALUES = [] {
  std::array<int, 256> values{};
  values.fill(NOT_BASE64);
  constexpr std::string_view ALPHABET =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < ALPHABET.size(); ++i) {
    values[static_cast<unsigned char>(ALPHABET[i])] = static_cast<int>(i);
  }
  return values;
}();

}  // namespace

std::optional<BridgeEnvelope> read_bridge_envelope(std::string_view text, std::string_view key) {
  auto parsed = json::parse(text);
  // Text that is not a JSON object is dropped without an answer, just like a wrong key.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value& object = *parsed;
  const std::string* given_key = text_member(object, "key");
  // The key is checked before any other member is read, so no envelope comes from a message
  // without the right key, whatever else it carries.
  if (given_key == nullptr || !same_key(*given_key, key)) return std::nullopt;
  const std::string* origin = text_member(object, "origin");
  const std::string* document = text_member(object, "document");
  const std::string* command = text_member(object, "command");
  if (origin == nullptr || document == nullptr || command == nullptr) return std::nullopt;
  // The strings are copied out because the parsed value ends with this call.
  return BridgeEnvelope{*document, *origin, *command};
}

std::expected<CommandArguments, std::string> read_bridge_arguments(std::string_view command,
                                                                   std::string_view args_text) {
  auto arguments = json::parse(args_text);
  if (!arguments) {
    return std::unexpected("invalid arguments for command " + std::string(command) + ": " +
                           arguments.error());
  }
  return CommandArguments{std::move(*arguments)};
}

std::optional<std::vector<std::uint8_t>> decode_bridge_bytes(std::string_view base64) {
  // Padded base64 comes in whole groups of four characters; empty text passes and decodes to no
  // bytes. When the text ends in '=', its size is at least 4, so index size-2 exists.
  if (base64.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!base64.empty() && base64.back() == '=') padding = base64[base64.size() - 2] == '=' ? 2 : 1;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(base64.size() / 4 * 3);
  for (std::size_t at = 0; at < base64.size(); at += 4) {
    const bool last = at + 4 == base64.size();
    // A '=' that is not in the last one or two places is not in the table and fails the lookup
    // below.
    const std::size_t digits = last ? 4 - padding : 4;
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      int value = 0;
      // Padding places add zero bits, so every group is 24 bits: digits 19 and 16 give 19<<18 |
      // 16<<12 = 0x4D0000, one byte 0x4D.
      if (i < digits) {
        value = BASE64_VALUES[static_cast<unsigned char>(base64[at + i])];
        if (value == NOT_BASE64) return std::nullopt;
      }
      group = group << 6 | static_cast<std::uint32_t>(value);
    }
    bytes.push_back(static_cast<std::uint8_t>(group >> 16));
    // Two digits carry 12 bits, enough for one byte. Three digits carry 18 bits, enough for two
    // bytes, and four digits carry three bytes.
    if (digits > 2) bytes.push_back(static_cast<std::uint8_t>(group >> 8));
    if (digits > 3) bytes.push_back(static_cast<std::uint8_t>(group));
    // The bits after the last byte must be zero, so that each body has one text.
    if (last && ((digits == 2 && (group & 0xffff) != 0) || (digits == 3 && (group & 0xff) != 0))) {
      return std::nullopt;
    }
  }
  return bytes;
}

std::string relay_script(std::string_view key) {
  // The embedded text is copied so that the placeholders can be filled in place.
  std::string script(embedded::bridge_relay_script_text());
  fill_placeholder(script, BRIDGE_KEY_PLACEHOLDER, key);
  fill_placeholder(script, BRIDGE_NAME_LIMIT_PLACEHOLDER,
                   std::to_string(BRIDGE_COMMAND_NAME_LIMIT));
  return script;
}

}  // namespace tolmi::platform::webview::detail
