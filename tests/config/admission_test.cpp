/*
 * Tests how commands are admitted through a grant table: admit_command takes a table, a command
 * key, a window label, a webview label and a caller origin, and either admits the call with its
 * details or refuses it with an ACL message. Tables come from build_grant_table through table_for,
 * using the compiled-in remote pattern or a literal one, or are built by hand to isolate the
 * window and webview patterns. Remote URLs are assembled from REMOTE_HOSTNAME, REMOTE_PORT and
 * REMOTE_ORIGIN, so the cases follow whatever remote address is compiled in. The file also covers
 * caller_origin_for_url and the opener's URL scope.
 */
#include "config/admission.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tolmi/remote_origin.hpp"

namespace tolmi::config {
namespace {

// On a failed build this records a nonfatal failure and returns an empty table. The test keeps
// running, and its admission checks then fail instead of reading a missing value.
GrantTable table_for(std::string_view pattern) {
  auto table = build_grant_table(pattern);
  if (!table) ADD_FAILURE() << table.error();
  return table ? std::move(*table) : GrantTable{};
}

const std::string HOST(REMOTE_HOSTNAME);
// PORT_PART is empty when no port is configured and ":port" otherwise, so URLs built with it name
// exactly the configured origin.
const std::string PORT_PART = REMOTE_PORT.empty() ? "" : ":" + std::string(REMOTE_PORT);
// OTHER_PORT always differs from the configured port: it is the configured port plus one (8443
// gives 8444), or 8443 when none is configured, since no port means https's 443.
const std::string OTHER_PORT =
    REMOTE_PORT.empty() ? "8443" : std::to_string(std::stoi(std::string(REMOTE_PORT)) + 1);

// Only ASCII letters are shifted and every other byte is left as it is, so the upper-case host
// case changes nothing but letter case.
std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The single window field is passed as both the window label and the webview label.
struct Case {
  std::string name;
  std::string command;
  CallerOrigin caller;
  bool admitted;
  std::string window = "main";
};

// The loader page is local, and its URL is the local origin followed by a slash.
const CallerOrigin LOADER{true, std::string(LOCAL_ORIGIN) + "/"};
CallerOrigin remote(std::string url) {
  return {false, std::move(url)};
}

TEST(AdmissionTest, CallsFromEachOrigin) {
  const GrantTable table = table_for(remote_pattern_text());
  const std::string remote_page = std::string(REMOTE_ORIGIN) + "/sale/new?till=2#top";
  // Only the https scheme with the exact configured host and port passes, and the host's letter
  // case does not matter. Command keys are compared case-sensitively. Own commands, those without
  // the "plugin:" prefix, follow the same origin rules.
  const std::vector<Case> cases = {
      {"loader page, window close", "plugin:window|close", LOADER, true},
      {"remote page, event listen", "plugin:event|listen", remote(remote_page), true},
      {"remote origin alone", "plugin:event|listen", remote(std::string(REMOTE_ORIGIN)), true},
      {"remote host in upper case", "plugin:event|listen",
       remote("https://" + upper(HOST) + PORT_PART + "/"), true},
      {"remote host over http", "plugin:event|listen", remote("http://" + HOST + PORT_PART + "/"),
       false},
      {"another host", "plugin:event|listen", remote("https://login.example.com/"), false},
      {"sub-domain", "plugin:event|listen", remote("https://www." + HOST + PORT_PART + "/"), false},
      {"another port", "plugin:event|listen", remote("https://" + HOST + ":" + OTHER_PORT + "/"),
       false},
      {"host as a prefix", "plugin:event|listen",
       remote("https://" + HOST + ".evil.example" + PORT_PART + "/"), false},
      {"user information naming the host", "plugin:event|listen",
       remote("https://" + HOST + PORT_PART + "@evil.example/"), false},
      {"opaque origin", "plugin:event|listen", remote("null"), false},
      {"empty URL", "plugin:event|listen", remote(""), false},
      {"key in another letter case", "plugin:Window|close", LOADER, false},
      {"command the table lacks, local", "plugin:window|set_title", LOADER, false},
      {"command the table lacks, remote", "plugin:window|set_title", remote(remote_page), false},
      {"tray command passes the table", "plugin:tray|set_icon", remote(remote_page), true},
      {"any window label", "plugin:window|title", remote(remote_page), true, "settings"},
      {"own command, loader page", "print_receipt", LOADER, true},
      {"own command, remote page", "list_usb_printers", remote(remote_page), true},
      {"own command, another host", "print_receipt", remote("https://login.example.com/"), false},
      {"own command, remote host over http", "detect_printer",
       remote("http://" + HOST + PORT_PART + "/"), false},
      {"own command, unparsable URL", "print_test_page", remote("not a url"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto admission = admit_command(table, c.command, c.window, c.window, c.caller);
    EXPECT_EQ(admission.has_value(), c.admitted);
    if (!admission) {
      // The refusal text is fixed and names the command, so every refused case also checks the
      // message.
      EXPECT_EQ(admission.error(), "Command " + c.command + " not allowed by ACL");
    }
  }
}

// A configured origin with a port: the port must match exactly; https's default port is the
// same origin as none.
TEST(AdmissionTest, PortsOfTheRemoteOrigin) {
  // With a configured port only that exact port is admitted. Without one, an explicit :443 counts
  // as the same origin because it is https's default, but 8443 does not.
  const GrantTable with_port = table_for("https://localhost:8443/*");
  const GrantTable without_port = table_for("https://shop.example.lt/*");
  struct PortCase {
    const GrantTable* table;
    std::string url;
    bool admitted;
  };
  const std::vector<PortCase> cases = {
      {&with_port, "https://localhost:8443/", true},
      {&with_port, "https://localhost/", false},
      {&with_port, "https://localhost:443/", false},
      {&with_port, "https://localhost:8444/", false},
      {&without_port, "https://shop.example.lt:443/", true},
      {&without_port, "https://shop.example.lt:8443/", false},
  };
  for (const PortCase& c : cases) {
    EXPECT_EQ(
        admit_command(*c.table, "plugin:window|close", "main", "main", remote(c.url)).has_value(),
        c.admitted)
        << c.url;
  }
}

TEST(AdmissionTest, AdmittedCallCarriesPluginCommandAndScopes) {
  const GrantTable table = table_for(remote_pattern_text());
  // The opener has an entry in the table's global scopes, so its admission carries that scope and
  // no command scopes.
  const auto opener = admit_command(table, "plugin:opener|open_url", "main", "main", LOADER);
  ASSERT_TRUE(opener) << opener.error();
  EXPECT_TRUE(opener->built_in);
  EXPECT_EQ(opener->plugin, "opener");
  EXPECT_EQ(opener->command, "open_url");
  // The pointer comparison shows the admission points into the table rather than holding its own
  // scope, so the table must outlive the admission.
  EXPECT_EQ(opener->global_scope, &table.global_scopes.at("opener"));
  EXPECT_TRUE(opener->command_scopes.empty());

  const auto window = admit_command(table, "plugin:window|close", "main", "main", LOADER);
  ASSERT_TRUE(window);
  // No global scope is configured for the window plugin, so its admission carries nullptr.
  EXPECT_EQ(window->global_scope, nullptr);

  const auto own = admit_command(table, "print_receipt", "main", "main", LOADER);
  ASSERT_TRUE(own);
  EXPECT_FALSE(own->built_in);
  EXPECT_EQ(own->command, "print_receipt");
}

// A grant admits when a webview pattern matches the webview or a window pattern the window.
TEST(AdmissionTest, WindowAndWebviewPatterns) {
  GrantTable table;
  // Window pattern "main" and webview pattern "side-?", with no scope id. "side-10" fails because
  // '?' matches exactly one character.
  ResolvedGrant grant{LocalContext{},
                      {*WildcardPattern::compile("main")},
                      {*WildcardPattern::compile("side-?")},
                      std::nullopt};
  table.allowed["plugin:window|close"] = {grant};
  const auto admitted = [&](std::string_view window, std::string_view webview) {
    return admit_command(table, "plugin:window|close", window, webview, LOADER).has_value();
  };
  EXPECT_TRUE(admitted("main", "main"));
  EXPECT_TRUE(admitted("other", "side-1"));
  EXPECT_FALSE(admitted("other", "side-10"));
  EXPECT_FALSE(admitted("other", "other"));
  // A denied key is refused whatever it is granted.
  table.denied["plugin:window|close"] = {grant};
  EXPECT_FALSE(admitted("main", "main"));
}

TEST(AdmissionTest, CallerOriginForUrl) {
  // A caller counts as local only when both the scheme and the host are those of the local origin.
  // The local scheme with another host is remote, and so is https with the local host.
  EXPECT_TRUE(caller_origin_for_url(std::string(LOCAL_ORIGIN) + "/index.html").local);
  EXPECT_TRUE(caller_origin_for_url(LOCAL_ORIGIN).local);
  EXPECT_FALSE(caller_origin_for_url(std::string(LOCAL_SCHEME) + "://evil.example/").local);
  EXPECT_FALSE(caller_origin_for_url("https://" + std::string(LOCAL_HOST) + "/").local);
  const CallerOrigin remote_page = caller_origin_for_url(REMOTE_URL);
  EXPECT_FALSE(remote_page.local);
  // The URL of a remote caller is kept unchanged.
  EXPECT_EQ(remote_page.url, REMOTE_URL);
}

TEST(AdmissionTest, OpenerUrlScope) {
  const GrantTable table = table_for(remote_pattern_text());
  // Only mailto, tel, http and https URLs open, with the scheme compared ignoring case. Other
  // schemes are refused, as are "http:" without slashes, unparsable text and the empty string.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"mailto:shop@example.lt", true},
      {"tel:+37060000000", true},
      {"http://example.com/a", true},
      {"https://example.com/receipt?id=1", true},
      {"HTTPS://example.com/", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com/", false},
      {"http:example.com", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) {
    EXPECT_EQ(opener_url_allowed(table, url), allowed) << url;
  }
  // A deny entry wins over the allow entries.
  GrantTable denying = table;
  denying.global_scopes.at("opener").deny.push_back(
      platform::json::Value{{"url", "https://blocked.example/*"}});
  EXPECT_FALSE(opener_url_allowed(denying, "https://blocked.example/x"));
  EXPECT_TRUE(opener_url_allowed(denying, "https://example.com/"));
  // Without the opener's scope nothing opens.
  EXPECT_FALSE(opener_url_allowed(GrantTable{}, "https://example.com/"));
}

}  // namespace
}  // namespace tolmi::config
