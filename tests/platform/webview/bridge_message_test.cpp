// The page bridge's wire form: the envelope that admission reads, the arguments' text and the
// base64 byte body that are read only for admitted calls, and what the relay is given: its key
// and the longest command name it sends.
#include <glib.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "config/grant_table.hpp"
#include "platform/webview/app_core.hpp"
#include "platform/webview/bridge_message.hpp"
#include "shell/core/command_dispatcher.hpp"

namespace tolmi::platform::webview {
namespace {

constexpr std::string_view KEY = "00112233445566778899aabbccddeeff";

TEST(BridgeEnvelope, CallsWithoutTheKeyOrAFieldAreDropped) {
  const std::vector<std::string> dropped = {
      R"({"origin":"o","document":"d","command":"c"})",
      R"({"key":"","origin":"o","document":"d","command":"c"})",
      R"({"key":"00112233445566778899aabbccddeefe","origin":"o","document":"d","command":"c"})",
      R"({"key":"00112233445566778899aabbccddeeff0","origin":"o","document":"d","command":"c"})",
      R"({"key":"00112233445566778899aabbccddeeff","document":"d","command":"c"})",
      R"({"key":"00112233445566778899aabbccddeeff","origin":"o","command":"c"})",
      R"({"key":"00112233445566778899aabbccddeeff","origin":"o","document":"d","command":1})",
      R"(["00112233445566778899aabbccddeeff"])",
      "not json",
      // Valid JSON, then a NUL: the whole text is not JSON.
      std::string(R"({"key":"00112233445566778899aabbccddeeff","origin":"o","document":"d",)"
                  R"("command":"c"})") +
          '\0',
  };
  for (const auto& text : dropped) EXPECT_FALSE(detail::read_bridge_envelope(text, KEY)) << text;

  auto envelope = detail::read_bridge_envelope(
      R"({"key":"00112233445566778899aabbccddeeff","origin":"https://h","document":"d1","command":"detect_printer"})",
      KEY);
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->origin, "https://h");
  EXPECT_EQ(envelope->document, "d1");
  EXPECT_EQ(envelope->command, "detect_printer");
}

TEST(BridgeArguments, KeepNumberKindsAndReportTheParseError) {
  auto arguments = detail::read_bridge_arguments("detect_printer", R"({"vendorId":1046,"x":-0})");
  ASSERT_TRUE(arguments);
  const auto& value = std::get<json::Value>(*arguments);
  EXPECT_TRUE(value["vendorId"].is_number_unsigned());
  EXPECT_TRUE(value["x"].is_number_float());

  // Valid JSON, then a NUL: the JSON reader's error for the whole text.
  for (const std::string& text : {std::string("{"), std::string("{}\0{", 4)}) {
    auto bad = detail::read_bridge_arguments("c", text);
    ASSERT_FALSE(bad) << text;
    EXPECT_EQ(bad.error(), "invalid arguments for command c: " + json::parse(text).error());
  }
}

TEST(BridgeBytes, DecodesStandardPaddedBase64Only) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::uint8_t>> bytes;
  };
  const std::vector<Case> cases = {
      {"", std::vector<std::uint8_t>{}},
      {"AA==", std::vector<std::uint8_t>{0}},
      {"AP8=", std::vector<std::uint8_t>{0, 255}},
      {"AQL/", std::vector<std::uint8_t>{1, 2, 255}},
      {"+/+/", std::vector<std::uint8_t>{0xfb, 0xff, 0xbf}},
      {"AA", std::nullopt},    // unpadded
      {"A===", std::nullopt},  // one digit cannot make a byte
      {"====", std::nullopt},
      {"AB=C", std::nullopt},  // padding inside
      {"AA==AA==", std::nullopt},
      {"AB==", std::nullopt},  // bits left after the last byte
      {"AAB=", std::nullopt},
      {"AA-_", std::nullopt},  // the URL alphabet
      {"AA A", std::nullopt},
      {std::string("AA\0A", 4), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::decode_bridge_bytes(c.text), c.bytes) << c.text;
}

TEST(BridgeBytes, RoundTripsWhatGLibEncodes) {
  std::mt19937 random(7);
  for (std::size_t size = 0; size < 300; ++size) {
    std::vector<std::uint8_t> bytes(size);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    gchar* text = g_base64_encode(bytes.data(), bytes.size());
    EXPECT_EQ(detail::decode_bridge_bytes(text), bytes) << size;
    g_free(text);
  }
}

TEST(BridgeRelay, CarriesTheKeyAndTheNameLimit) {
  const std::string script = detail::relay_script(KEY);
  EXPECT_NE(script.find("'" + std::string(KEY) + "'"), std::string::npos);
  EXPECT_EQ(script.find(detail::BRIDGE_KEY_PLACEHOLDER), std::string::npos);
  EXPECT_NE(script.find("const NAME_LIMIT = 256;"), std::string::npos);
  EXPECT_EQ(script.find(detail::BRIDGE_NAME_LIMIT_PLACEHOLDER), std::string::npos);
  auto key = detail::draw_bridge_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*key, detail::draw_bridge_key().value());
}

// The relay keeps longer names back: every command's name must fit.
TEST(BridgeRelay, EveryCommandNameFitsUnderTheNameLimit) {
  auto table = config::build_grant_table();
  ASSERT_TRUE(table) << table.error();
  std::vector<std::string_view> names(shell::COMMAND_NAMES.begin(), shell::COMMAND_NAMES.end());
  for (const auto& [key, grants] : table->allowed) names.push_back(key);
  for (std::string_view name : names) {
    EXPECT_LE(name.size(), detail::BRIDGE_COMMAND_NAME_LIMIT) << name;
  }
}

}  // namespace
}  // namespace tolmi::platform::webview
