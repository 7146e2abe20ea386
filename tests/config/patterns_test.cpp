/*
 * Tests the parsing and matching primitives: wildcard label patterns, URL patterns, URL parsing
 * with effective ports and NUL rejection, and semantic version parsing. Each test runs
 * table-driven cases and reports the input text on failure.
 */
#include "config/patterns.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/semantic_version.hpp"
#include "config/url.hpp"

namespace tolmi::config {
namespace {

TEST(WildcardPatternTest, Matching) {
  struct Case {
    std::string pattern;
    std::string label;
    bool matches;
  };
  // '*' matches any run of characters, including none, and '?' matches exactly one. The whole
  // label must match, with letter case respected, so "a*b*c" needs the label to end in c.
  const std::vector<Case> cases = {
      {"*", "main", true},
      {"*", "", true},
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main2", false},
      {"main-?", "main-1", true},
      {"main-?", "main-", false},
      {"main-?", "main-12", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYcZ", false},
      {"*-view", "side-view", true},
      {"**", "x", true},
      {"?*", "", false},
  };
  for (const Case& c : cases) {
    const auto pattern = WildcardPattern::compile(c.pattern);
    ASSERT_TRUE(pattern) << c.pattern;
    EXPECT_EQ(pattern->matches(c.label), c.matches) << c.pattern << " ~ " << c.label;
  }
  // Bracket classes and backslash escapes are refused when compiling.
  EXPECT_FALSE(WildcardPattern::compile("main-[0-9]"));
  EXPECT_FALSE(WildcardPattern::compile("main\\*"));
}

TEST(UrlPatternTest, CompileRefusesWhatItCannotMatch) {
  const std::vector<std::string> bad = {
      "https://host/",        "https://host/app/*", "https://host/*?q", "https://host/*#f",
      "https://u@host/*",     "https://*.host/*",   "mailto:*",         "/*",
      "https://host:99999/*",
  };
  for (const std::string& text : bad) EXPECT_FALSE(UrlPattern::compile(text)) << text;
  const auto good = UrlPattern::compile("https://Shop.Example.LT:8443/*");
  ASSERT_TRUE(good);
  // The pattern keeps its text as written but matches the host ignoring case.
  EXPECT_EQ(good->text(), "https://Shop.Example.LT:8443/*");
  EXPECT_TRUE(good->matches(*parse_url("https://shop.example.lt:8443/x")));
}

TEST(UrlTest, ParseAndErrors) {
  const auto url = parse_url("HTTPS://Host.Example:8443/a/b?c=1#d");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->host, "Host.Example");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/a/b");
  EXPECT_EQ(url->query, "c=1");
  EXPECT_EQ(url->fragment, "d");
  // Without an explicit port, https gives 443 and http gives 80. A scheme with no default port,
  // such as mailto, gives -1.
  EXPECT_EQ(effective_port(*parse_url("https://h")), 443);
  EXPECT_EQ(effective_port(*parse_url("http://h/")), 80);
  EXPECT_EQ(effective_port(*parse_url("mailto:a@b")), -1);

  const auto relative = parse_url("/index.html");
  ASSERT_FALSE(relative);
  EXPECT_TRUE(relative.error().starts_with("invalid URL `/index.html`: ")) << relative.error();
  using namespace std::string_view_literals;
  // The string_view literals keep the embedded NUL, and the error message repeats the input with
  // the NUL in it.
  EXPECT_EQ(parse_url("https://host/\0.evil"sv).error(),
            "invalid URL `https://host/\0.evil`: contains a NUL byte"sv);
}

TEST(SemanticVersionTest, Valid) {
  struct Case {
    std::string text;
    SemanticVersion version;
  };
  // Prerelease and build identifiers may contain dots, hyphens and letters, and an alphanumeric
  // identifier may start with zero. The major number goes up to the largest 64-bit unsigned value.
  const std::vector<Case> cases = {
      {"0.2.0", {0, 2, 0, "", ""}},
      {"10.20.30", {10, 20, 30, "", ""}},
      {"1.0.0-alpha.1", {1, 0, 0, "alpha.1", ""}},
      {"1.0.0-0a.x-y", {1, 0, 0, "0a.x-y", ""}},
      {"1.0.0+001.sha-5114f85", {1, 0, 0, "", "001.sha-5114f85"}},
      {"1.0.0-rc.1+build.1", {1, 0, 0, "rc.1", "build.1"}},
      {"18446744073709551615.0.0", {18446744073709551615ull, 0, 0, "", ""}},
  };
  for (const Case& c : cases) {
    const auto version = parse_semantic_version(c.text);
    ASSERT_TRUE(version) << c.text << ": " << version.error();
    EXPECT_EQ(*version, c.version) << c.text;
  }
}

TEST(SemanticVersionTest, Invalid) {
  // These are refused: missing or extra parts, leading zeros in numeric parts or numeric
  // prerelease identifiers, empty identifiers, underscores, surrounding spaces, a "v" prefix,
  // overflow past 2^64-1, and a second '+'.
  const std::vector<std::string> cases = {
      "",          "0.2",      "0.2.0.1",    "v0.2.0",
      "00.2.0",    "0.02.0",   "0.2.-0",     "0.2.0-",
      "0.2.0+",    "0.2.0-01", "0.2.0-a..b", "0.2.0-a_b",
      " 0.2.0",    "0.2.0 ",   "0.2.x",      "18446744073709551616.0.0",
      "0.2.0+a+b",
  };
  for (const std::string& text : cases) {
    const auto version = parse_semantic_version(text);
    ASSERT_FALSE(version) << text;
    EXPECT_TRUE(version.error().starts_with("invalid semantic version `" + text + "`: "))
        << version.error();
  }
}

}  // namespace
}  // namespace tolmi::config
