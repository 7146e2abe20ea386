#pragma once
// The admission decision of the page bridge: whether one page call may go on, and with which
// scopes. Built-in commands ("plugin:<plugin>|<command>") go through the grant table; the
// program's own commands (any other name) are admitted from the two origins that the table
// grants: local content and the configured remote application origin. The bridge has no
// channel-fetch command of its own, so no built-in command is exempt from the table.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "config/grant_table.hpp"

namespace tolmi::config {

// Who is calling. `local` is true for a page the shell serves from the program's embedded
// assets (tolmi://tolmi.localhost/...); otherwise `url` is the calling page's URL (or its
// origin, "https://host[:port]"), parsed here with GLib's URI parser.
struct CallerOrigin {
  bool local = false;
  std::string url;
};

// The caller of a page under `url`: local when its scheme and host are those of the embedded
// pages (LOCAL_SCHEME, LOCAL_HOST), remote otherwise.
CallerOrigin caller_origin_for_url(std::string_view url);

struct Admission {
  bool built_in = false;  // a "plugin:" command admitted by the grant table
  std::string plugin;     // "opener" for "plugin:opener|open_url"; empty for own commands
  std::string command;    // "open_url"; the whole name for own commands
  // The command scopes of the matching grants (none in this program's table).
  std::vector<const PluginScope*> command_scopes;
  // The plugin's global scope, or null when it has none.
  const PluginScope* global_scope = nullptr;
};

// The text of every refusal: "Command <name> not allowed by ACL", the name as sent.
std::string not_allowed_text(std::string_view command);
// The answer to an admitted call that no handler takes: "Command <name> not found", the name as
// sent.
std::string not_found_text(std::string_view command);

// Decides one call. Refused (with not_allowed_text(command)): a built-in command whose key is
// denied, absent, or has no grant matching the origin and the window or webview label; any
// command from a remote caller whose URL does not parse or matches no remote grant. The
// returned Admission points into `table`, which must outlive it.
std::expected<Admission, std::string> admit_command(const GrantTable& table,
                                                    std::string_view command,
                                                    std::string_view window_label,
                                                    std::string_view webview_label,
                                                    const CallerOrigin& caller);

// The URL opener's check before it opens `url`: the url must parse and match one "url" pattern
// of the allow entries of the admitted call's scopes (the global "opener" scope and the
// command scopes), and none of the deny entries. Patterns are wildcards over the URL text
// ("mailto:*", "tel:*", "http://*", "https://*"), the scheme compared lower-cased.
bool opener_url_allowed(const Admission& admission, std::string_view url);
// The same check against the "opener" global scope of `table` alone.
bool opener_url_allowed(const GrantTable& table, std::string_view url);

}  // namespace tolmi::config
