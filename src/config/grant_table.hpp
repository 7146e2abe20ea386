#pragma once
// The compiled-in grants of the web-view shell's built-in commands: which of them a page may
// call, from local content or from the remote application's origin, in which window.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/patterns.hpp"
#include "platform/json/json.hpp"

namespace tolmi::config {

// Pages the shell serves from the program's embedded assets.
struct LocalContext {};
// Pages whose URL the pattern matches.
struct RemoteContext {
  UrlPattern pattern;
};
using GrantContext = std::variant<LocalContext, RemoteContext>;

struct ResolvedGrant {
  GrantContext context;
  std::vector<WildcardPattern> windows;   // matched against the calling window's label
  std::vector<WildcardPattern> webviews;  // matched against the calling webview's label
  std::optional<std::uint64_t> scope_id;  // key into GrantTable::command_scopes
};

struct PluginScope {
  std::vector<platform::json::Value> allow;
  std::vector<platform::json::Value> deny;
};

// Command keys are "plugin:<plugin>|<command>" ("plugin:event|listen"), looked up byte for byte.
struct GrantTable {
  std::map<std::string, std::vector<ResolvedGrant>, std::less<>> allowed;
  std::map<std::string, std::vector<ResolvedGrant>, std::less<>> denied;
  std::map<std::uint64_t, PluginScope> command_scopes;
  std::map<std::string, PluginScope, std::less<>> global_scopes;  // plugin name to scope
};

// The remote grants' pattern text: "https://", the configured host (with its port, when the
// configured origin names one) and "/*".
std::string remote_pattern_text();

// The program's grant table: 95 keys, 387 grants, the "opener" global scope; the remote
// pattern compiled from the configured origin. Fails only when a compiled-in pattern does not
// compile, with the pattern's error.
std::expected<GrantTable, std::string> build_grant_table();

// As above with another remote pattern text (tests build tables for other origins).
std::expected<GrantTable, std::string> build_grant_table(std::string_view remote_pattern);

}  // namespace tolmi::config
