/*
 * Decides whether one page call may proceed by checking the caller's origin, and for built-in
 * commands the window and webview labels, against a GrantTable. It also collects the scopes that
 * the URL opener later checks. admit_command parses the caller's URL once through caller_url_of
 * and shares it with every grant test. A built-in Admission holds pointers into the table's scope
 * maps, so the table must outlive it. opener_url_allowed consumes those scope pointers, and its
 * second overload builds an Admission that carries only the "opener" global scope.
 */
#include "config/admission.hpp"

#include <algorithm>

#include "config/url.hpp"
#include "tolmi/remote_origin.hpp"

namespace tolmi::config {
namespace {

constexpr std::string_view BUILT_IN_PREFIX = "plugin:";
constexpr std::string_view OPENER_PLUGIN = "opener";

// A remote grant needs a non-local caller whose URL parsed and matches the grant's pattern. A
// local grant needs only the local flag, so a remote caller with an unparsable URL matches neither
// kind.
bool context_matches(const GrantContext& context, const CallerOrigin& caller,
                     const std::optional<Url>& caller_url) {
  if (const auto* remote = std::get_if<RemoteContext>(&context)) {
    return !caller.local && caller_url && remote->pattern.matches(*caller_url);
  }
  return caller.local;
}

bool any_matches(const std::vector<WildcardPattern>& patterns, std::string_view label) {
  return std::ranges::any_of(
      patterns, [&](const WildcardPattern& pattern) { return pattern.matches(label); });
}

// The labels are tested only after the origin matches. Either a webview pattern or a window
// pattern suffices, so a grant with no webview patterns falls back to its window patterns.
bool grant_matches(const ResolvedGrant& grant, const CallerOrigin& caller,
                   const std::optional<Url>& caller_url, std::string_view window_label,
                   std::string_view webview_label) {
  return context_matches(grant.context, caller, caller_url) &&
         (any_matches(grant.webviews, webview_label) || any_matches(grant.windows, window_label));
}

// The remote caller's URL, parsed once; empty for local callers and for URLs that do not parse
// (such a caller matches no remote grant).
std::optional<Url> caller_url_of(const CallerOrigin& caller) {
  if (caller.local) return std::nullopt;
  auto url = parse_url(caller.url);
  if (!url) return std::nullopt;
  return std::move(*url);
}

// Returns a view into `entry`'s own string, valid only while the entry lives. Non-objects, a
// missing "url" field and a non-string "url" all give an empty view.
std::string_view url_field(const platform::json::Value& entry) {
  if (!entry.is_object()) return {};
  const auto found = entry.find("url");
  if (found == entry.end() || !found->is_string()) return {};
  return found->get_ref<const std::string&>();
}

// Patterns are compiled on every check. An entry whose pattern is empty or fails to compile counts
// as not listing the text rather than as an error.
bool scope_lists(const std::vector<platform::json::Value>& entries, std::string_view text) {
  return std::ranges::any_of(entries, [&](const platform::json::Value& entry) {
    const std::string_view pattern = url_field(entry);
    if (pattern.empty()) return false;
    const auto compiled = WildcardPattern::compile(pattern);
    return compiled && compiled->matches(text);
  });
}

}  // namespace

// The URL is kept as given in both cases. Local requires an exact scheme and host match, a port of
// -1 and no user information, so any other parse result, or a URL that fails to parse, yields a
// remote caller.
CallerOrigin caller_origin_for_url(std::string_view url) {
  CallerOrigin caller{false, std::string(url)};
  if (auto parsed = parse_url(url); parsed && parsed->scheme == LOCAL_SCHEME && parsed->host &&
                                    *parsed->host == LOCAL_HOST && parsed->port == -1 &&
                                    !parsed->userinfo) {
    caller.local = true;
  }
  return caller;
}

std::string not_allowed_text(std::string_view command) {
  std::string text = "Command ";
  text.append(command);
  text.append(" not allowed by ACL");
  return text;
}

std::string not_found_text(std::string_view command) {
  std::string text = "Command ";
  text.append(command);
  text.append(" not found");
  return text;
}

std::expected<Admission, std::string> admit_command(const GrantTable& table,
                                                    std::string_view command,
                                                    std::string_view window_label,
                                                    std::string_view webview_label,
                                                    const CallerOrigin& caller) {
  const std::optional<Url> caller_url = caller_url_of(caller);
  const auto refused = [&] { return std::unexpected(not_allowed_text(command)); };

  // Own commands are not looked up by name. The first grant anywhere in the table whose context
  // matches the caller admits the command, and window and webview labels are never consulted. An
  // empty table refuses every own command.
  if (!command.starts_with(BUILT_IN_PREFIX)) {
    // The program's own commands: admitted from the origins the table grants, in any window.
    for (const auto& [key, grants] : table.allowed) {
      for (const ResolvedGrant& grant : grants) {
        if (context_matches(grant.context, caller, caller_url)) {
          return Admission{false, {}, std::string(command), {}, nullptr};
        }
      }
    }
    return refused();
  }

  // The deny map is checked before the allow map, so a key listed in both is refused.
  if (table.denied.contains(command)) return refused();
  const auto granted = table.allowed.find(command);
  if (granted == table.allowed.end()) return refused();

  Admission admission;
  bool matched = false;
  // Every matching grant is visited rather than only the first, so the scopes of all matches
  // accumulate. A scope id with no entry in command_scopes is skipped silently.
  for (const ResolvedGrant& grant : granted->second) {
    if (!grant_matches(grant, caller, caller_url, window_label, webview_label)) continue;
    matched = true;
    if (grant.scope_id) {
      if (const auto scope = table.command_scopes.find(*grant.scope_id);
          scope != table.command_scopes.end()) {
        admission.command_scopes.push_back(&scope->second);
      }
    }
  }
  if (!matched) return refused();

  // Example: "plugin:opener|open_url" leaves "opener|open_url", bar is 6, plugin becomes "opener"
  // and command becomes "open_url". Without a '|', the whole rest is the plugin and command is
  // empty.
  const std::string_view name = command.substr(BUILT_IN_PREFIX.size());
  const std::size_t bar = name.find('|');
  admission.built_in = true;
  admission.plugin = std::string(name.substr(0, bar));
  admission.command =
      bar == std::string_view::npos ? std::string() : std::string(name.substr(bar + 1));
  if (const auto global = table.global_scopes.find(admission.plugin);
      global != table.global_scopes.end()) {
    admission.global_scope = &global->second;
  }
  return admission;
}

bool opener_url_allowed(const Admission& admission, std::string_view url) {
  const auto parsed = parse_url(url);
  if (!parsed) return false;
  // Match against the text with the scheme as the parser lower-cased it.
  std::string text = parsed->scheme;
  text.append(url.substr(parsed->scheme.size()));

  std::vector<const PluginScope*> scopes = admission.command_scopes;
  if (admission.global_scope != nullptr) scopes.push_back(admission.global_scope);
  bool allowed = false;
  for (const PluginScope* scope : scopes) {
    // A deny match in any scope refuses at once, even after an earlier scope allowed. With no
    // scopes at all, the result is false.
    if (scope_lists(scope->deny, text)) return false;
    allowed = allowed || scope_lists(scope->allow, text);
  }
  return allowed;
}

bool opener_url_allowed(const GrantTable& table, std::string_view url) {
  Admission admission;
  admission.built_in = true;
  admission.plugin = std::string(OPENER_PLUGIN);
  if (const auto global = table.global_scopes.find(OPENER_PLUGIN);
      global != table.global_scopes.end()) {
    admission.global_scope = &global->second;
  }
  return opener_url_allowed(admission, url);
}

}  // namespace tolmi::config
