/*
 * Builds the grant table from a fixed list of 95 plugin commands. Each command is expanded into
 * copies of one local grant and one remote grant according to its Form. The remote pattern is
 * compiled first, then the single "*" window pattern. Any compile failure returns that error
 * before the table is built. The only scope produced is the "opener" global scope; the denied map
 * and command_scopes stay empty, and no grant carries a scope id.
 */
#include "config/grant_table.hpp"

#include <array>

#include "config/permission_sets.hpp"
#include "tolmi/remote_origin.hpp"

namespace tolmi::config {
namespace {

// The grants of a key, read as two capabilities that both name every window ("*") and no
// webview: a local-only one, and one for local content and the remote origin. The leading
// local grants come from the first, each following local-and-remote pair from the second.
// Three grants (local, local, remote): granted once by each. Six grants (local, local, local,
// remote, local, remote): granted twice by each.
enum class Form { three, six };

// One row of GRANTS: the plugin and command joined into the "plugin:<plugin>|<command>" key, and
// how many grants that key receives.
struct GrantSource {
  std::string_view plugin;
  std::string_view command;
  Form form;
};

// Sixty-one rows are Form::three and thirty-four are Form::six, giving 61×3 + 34×6 = 387 grants.
// The names must match the bridge's keys byte for byte.
constexpr std::array<GrantSource, 95> GRANTS = {{
    {"app", "bundle_type", Form::three},
    {"app", "identifier", Form::three},
    {"app", "name", Form::three},
    {"app", "register_listener", Form::three},
    {"app", "remove_listener", Form::three},
    {"app", SHELL_VERSION_COMMAND, Form::three},
    {"app", "version", Form::three},
    {"event", "emit", Form::six},
    {"event", "emit_to", Form::six},
    {"event", "listen", Form::six},
    {"event", "unlisten", Form::six},
    {"image", "from_bytes", Form::three},
    {"image", "from_path", Form::three},
    {"image", "new", Form::three},
    {"image", "rgba", Form::three},
    {"image", "size", Form::three},
    {"menu", "append", Form::three},
    {"menu", "create_default", Form::three},
    {"menu", "get", Form::three},
    {"menu", "insert", Form::three},
    {"menu", "is_checked", Form::three},
    {"menu", "is_enabled", Form::three},
    {"menu", "items", Form::three},
    {"menu", "new", Form::three},
    {"menu", "popup", Form::three},
    {"menu", "prepend", Form::three},
    {"menu", "remove", Form::three},
    {"menu", "remove_at", Form::three},
    {"menu", "set_accelerator", Form::three},
    {"menu", "set_as_app_menu", Form::three},
    {"menu", "set_as_help_menu_for_nsapp", Form::three},
    {"menu", "set_as_window_menu", Form::three},
    {"menu", "set_as_windows_menu_for_nsapp", Form::three},
    {"menu", "set_checked", Form::three},
    {"menu", "set_enabled", Form::three},
    {"menu", "set_icon", Form::three},
    {"menu", "set_text", Form::three},
    {"menu", "text", Form::three},
    {"opener", "open_url", Form::three},
    {"opener", "reveal_item_in_dir", Form::three},
    {"path", "basename", Form::three},
    {"path", "dirname", Form::three},
    {"path", "extname", Form::three},
    {"path", "is_absolute", Form::three},
    {"path", "join", Form::three},
    {"path", "normalize", Form::three},
    {"path", "resolve", Form::three},
    {"path", "resolve_directory", Form::three},
    {"resources", "close", Form::three},
    {"tray", "get_by_id", Form::three},
    {"tray", "new", Form::three},
    {"tray", "remove_by_id", Form::three},
    {"tray", "set_icon", Form::three},
    {"tray", "set_icon_as_template", Form::three},
    {"tray", "set_menu", Form::three},
    {"tray", "set_show_menu_on_left_click", Form::three},
    {"tray", "set_temp_dir_path", Form::three},
    {"tray", "set_title", Form::three},
    {"tray", "set_tooltip", Form::three},
    {"tray", "set_visible", Form::three},
    {"webview", "create_webview_window", Form::three},
    {"webview", "print", Form::three},
    {"webview", "get_all_webviews", Form::six},
    {"webview", "internal_toggle_devtools", Form::six},
    {"webview", "webview_position", Form::six},
    {"webview", "webview_size", Form::six},
    {"window", "close", Form::three},
    {"window", "create", Form::three},
    {"window", "show", Form::three},
    {"window", "available_monitors", Form::six},
    {"window", "current_monitor", Form::six},
    {"window", "cursor_position", Form::six},
    {"window", "get_all_windows", Form::six},
    {"window", "inner_position", Form::six},
    {"window", "inner_size", Form::six},
    {"window", "internal_toggle_maximize", Form::six},
    {"window", "is_always_on_top", Form::six},
    {"window", "is_closable", Form::six},
    {"window", "is_decorated", Form::six},
    {"window", "is_enabled", Form::six},
    {"window", "is_focused", Form::six},
    {"window", "is_fullscreen", Form::six},
    {"window", "is_maximizable", Form::six},
    {"window", "is_maximized", Form::six},
    {"window", "is_minimizable", Form::six},
    {"window", "is_minimized", Form::six},
    {"window", "is_resizable", Form::six},
    {"window", "is_visible", Form::six},
    {"window", "monitor_from_point", Form::six},
    {"window", "outer_position", Form::six},
    {"window", "outer_size", Form::six},
    {"window", "primary_monitor", Form::six},
    {"window", "scale_factor", Form::six},
    {"window", "theme", Form::six},
    {"window", "title", Form::six},
}};

// A single '*' matches every label, the empty label included, so these grants never restrict the
// window.
constexpr std::string_view EVERY_WINDOW = "*";
constexpr std::string_view OPENER_PLUGIN = "opener";
// The opener's URL patterns, once from each capability.
constexpr std::array<std::string_view, 4> OPENER_URL_PATTERNS = {"mailto:*", "tel:*", "http://*",
                                                                 "https://*"};
// Each URL pattern is pushed once per capability, so the opener scope holds two copies of each.
// Duplicates do not change the result of scope_lists.
constexpr int CAPABILITIES = 2;

}  // namespace

std::string remote_pattern_text() {
  // REMOTE_ORIGIN is "https://host" or "https://host:port"; CMake checks its form.
  std::string text(REMOTE_ORIGIN);
  text.append("/*");
  return text;
}

std::expected<GrantTable, std::string> build_grant_table() {
  return build_grant_table(remote_pattern_text());
}

std::expected<GrantTable, std::string> build_grant_table(std::string_view remote_pattern) {
  auto pattern = UrlPattern::compile(remote_pattern);
  if (!pattern) return std::unexpected(pattern.error());
  // "*" contains none of the characters that WildcardPattern::compile rejects, so this step does
  // not fail in practice. Its check is kept for the expected result type.
  auto every_window = WildcardPattern::compile(EVERY_WINDOW);
  if (!every_window) return std::unexpected(every_window.error());

  // Every grant gets the "*" window pattern, no webview patterns and no scope id. For these
  // grants, grant_matches therefore depends only on the origin context.
  const auto grant = [&](GrantContext context) {
    return ResolvedGrant{std::move(context), {*every_window}, {}, std::nullopt};
  };
  const ResolvedGrant local = grant(LocalContext{});
  const ResolvedGrant remote = grant(RemoteContext{*pattern});

  GrantTable table;
  for (const GrantSource& source : GRANTS) {
    std::string key = "plugin:";
    key.append(source.plugin);
    key.push_back('|');
    key.append(source.command);
    std::vector<ResolvedGrant> grants;
    // Form::three becomes local, local, remote; Form::six becomes local, local, local, remote,
    // local, remote. Only the contexts matter to admission, because all copies share the same
    // window pattern.
    if (source.form == Form::three) {
      grants = {local, local, remote};
    } else {
      grants = {local, local, local, remote, local, remote};
    }
    // emplace keeps the first entry if a key repeats; each key built from GRANTS is distinct.
    table.allowed.emplace(std::move(key), std::move(grants));
  }

  // Ends with eight "url" allow entries and no deny entries.
  PluginScope opener;
  for (int capability = 0; capability < CAPABILITIES; ++capability) {
    for (std::string_view url : OPENER_URL_PATTERNS) {
      opener.allow.push_back(platform::json::Value{{"url", url}});
    }
  }
  table.global_scopes.emplace(OPENER_PLUGIN, std::move(opener));
  return table;
}

}  // namespace tolmi::config
