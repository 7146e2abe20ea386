/*
 * Turns constant command lists into the table of built-in permission manifests and answers lookups
 * in it. Each ManifestSource pairs a manifest key with spans over static arrays.
 * build_manifest_table hands every source to build_manifest, which makes an "allow-" and a "deny-"
 * permission for each command and copies the default set's members; for the opener manifest it
 * also adds a permission that carries only a URL scope. resolve_member then follows a set member
 * into a table built this way. manifest_commands reads the same static arrays directly and needs
 * no table. Nothing here holds mutable state, so each build_manifest_table call yields an equal,
 * independent table.
 */
#include "config/permission_sets.hpp"

#include <array>
#include <span>

namespace tolmi::config {
namespace {

using Names = std::span<const std::string_view>;

// One manifest's source: its commands in byte order and its default set's members in their
// stored order.
struct ManifestSource {
  // The manifest's key in the table. build_manifest compares it with OPENER_KEY to find the opener
  // entry, and manifest_commands finds a source by it.
  std::string_view key;
  // Every command yields two permissions, so a manifest holds twice as many permissions as
  // commands, plus one more for opener. The span views a static array, so it outlives any table.
  Names commands;
  // Copied unchanged into the default set. Entries are not checked here against the permissions
  // built for the manifest; resolve_member is what later follows them.
  Names default_members;
};

// core has no commands of its own, so its manifest has no permissions, and its default set only
// points at the other core manifests.
constexpr std::array<std::string_view, 0> CORE_COMMANDS = {};
// Qualified references: resolve_member splits "core:path:default" at its last ':' into manifest
// "core:path" and id "default", which names that manifest's default set.
constexpr std::array<std::string_view, 9> CORE_DEFAULT = {
    "core:path:default",      "core:event:default", "core:window:default",
    "core:webview:default",   "core:app:default",   "core:image:default",
    "core:resources:default", "core:menu:default",  "core:tray:default"};

// SHELL_VERSION_COMMAND ("shell_version") stands where its text falls in byte order, between
// "set_dock_visibility" and "version", so the list stays sorted.
constexpr std::array<std::string_view, 14> APP_COMMANDS = {"app_hide",
                                                           "app_show",
                                                           "bundle_type",
                                                           "default_window_icon",
                                                           "fetch_data_store_identifiers",
                                                           "identifier",
                                                           "name",
                                                           "register_listener",
                                                           "remove_data_store",
                                                           "remove_listener",
                                                           "set_app_theme",
                                                           "set_dock_visibility",
                                                           SHELL_VERSION_COMMAND,
                                                           "version"};
// Members are plain permission ids of this manifest; "allow-shell-version" is the id
// allow_permission_id derives from SHELL_VERSION_COMMAND.
constexpr std::array<std::string_view, 7> APP_DEFAULT = {
    "allow-version",        "allow-name",        "allow-shell-version",
    "allow-identifier",     "allow-bundle-type", "allow-register-listener",
    "allow-remove-listener"};

constexpr std::array<std::string_view, 4> EVENT_COMMANDS = {"emit", "emit_to", "listen",
                                                            "unlisten"};
// Default members keep their stored order, which need not follow the command order: here listen
// comes before emit.
constexpr std::array<std::string_view, 4> EVENT_DEFAULT = {"allow-listen", "allow-unlisten",
                                                           "allow-emit", "allow-emit-to"};

constexpr std::array<std::string_view, 5> IMAGE_COMMANDS = {"from_bytes", "from_path", "new",
                                                            "rgba", "size"};
constexpr std::array<std::string_view, 5> IMAGE_DEFAULT = {
    "allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"};

// Names for one platform, such as "set_as_help_menu_for_nsapp", still get both permissions; dashed
// makes the id suffix "set-as-help-menu-for-nsapp".
constexpr std::array<std::string_view, 22> MENU_COMMANDS = {"append",
                                                            "create_default",
                                                            "get",
                                                            "insert",
                                                            "is_checked",
                                                            "is_enabled",
                                                            "items",
                                                            "new",
                                                            "popup",
                                                            "prepend",
                                                            "remove",
                                                            "remove_at",
                                                            "set_accelerator",
                                                            "set_as_app_menu",
                                                            "set_as_help_menu_for_nsapp",
                                                            "set_as_window_menu",
                                                            "set_as_windows_menu_for_nsapp",
                                                            "set_checked",
                                                            "set_enabled",
                                                            "set_icon",
                                                            "set_text",
                                                            "text"};
// Every menu command has its allow permission in this set, so granting the default set grants the
// whole group. No deny permission is a member.
constexpr std::array<std::string_view, 22> MENU_DEFAULT = {"allow-new",
                                                           "allow-append",
                                                           "allow-prepend",
                                                           "allow-insert",
                                                           "allow-remove",
                                                           "allow-remove-at",
                                                           "allow-items",
                                                           "allow-get",
                                                           "allow-popup",
                                                           "allow-create-default",
                                                           "allow-set-as-app-menu",
                                                           "allow-set-as-window-menu",
                                                           "allow-text",
                                                           "allow-set-text",
                                                           "allow-is-enabled",
                                                           "allow-set-enabled",
                                                           "allow-set-accelerator",
                                                           "allow-set-as-windows-menu-for-nsapp",
                                                           "allow-set-as-help-menu-for-nsapp",
                                                           "allow-is-checked",
                                                           "allow-set-checked",
                                                           "allow-set-icon"};

constexpr std::array<std::string_view, 8> PATH_COMMANDS = {
    "basename", "dirname",   "extname", "is_absolute",
    "join",     "normalize", "resolve", "resolve_directory"};
// As with menu, the default set allows every path command.
constexpr std::array<std::string_view, 8> PATH_DEFAULT = {
    "allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join",
    "allow-dirname",           "allow-extname", "allow-basename",  "allow-is-absolute"};

constexpr std::array<std::string_view, 1> RESOURCES_COMMANDS = {"close"};
// The single close command is also the only default member.
constexpr std::array<std::string_view, 1> RESOURCES_DEFAULT = {"allow-close"};

constexpr std::array<std::string_view, 11> TRAY_COMMANDS = {"get_by_id",
                                                            "new",
                                                            "remove_by_id",
                                                            "set_icon",
                                                            "set_icon_as_template",
                                                            "set_menu",
                                                            "set_show_menu_on_left_click",
                                                            "set_temp_dir_path",
                                                            "set_title",
                                                            "set_tooltip",
                                                            "set_visible"};
// The default set allows every tray command.
constexpr std::array<std::string_view, 11> TRAY_DEFAULT = {"allow-new",
                                                           "allow-get-by-id",
                                                           "allow-remove-by-id",
                                                           "allow-set-icon",
                                                           "allow-set-menu",
                                                           "allow-set-tooltip",
                                                           "allow-set-title",
                                                           "allow-set-visible",
                                                           "allow-set-temp-dir-path",
                                                           "allow-set-icon-as-template",
                                                           "allow-set-show-menu-on-left-click"};

constexpr std::array<std::string_view, 18> WEBVIEW_COMMANDS = {"clear_all_browsing_data",
                                                               "create_webview",
                                                               "create_webview_window",
                                                               "get_all_webviews",
                                                               "internal_toggle_devtools",
                                                               "print",
                                                               "reparent",
                                                               "set_webview_auto_resize",
                                                               "set_webview_background_color",
                                                               "set_webview_focus",
                                                               "set_webview_position",
                                                               "set_webview_size",
                                                               "set_webview_zoom",
                                                               "webview_close",
                                                               "webview_hide",
                                                               "webview_position",
                                                               "webview_show",
                                                               "webview_size"};
// Only four webview commands are default: the reads get_all_webviews, webview_position and
// webview_size, and the devtools toggle. Creating, moving, showing or closing a webview is not
// part of this set.
constexpr std::array<std::string_view, 4> WEBVIEW_DEFAULT = {
    "allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
    "allow-internal-toggle-devtools"};

constexpr std::array<std::string_view, 76> WINDOW_COMMANDS = {"available_monitors",
                                                              "center",
                                                              "close",
                                                              "create",
                                                              "current_monitor",
                                                              "cursor_position",
                                                              "destroy",
                                                              "get_all_windows",
                                                              "hide",
                                                              "inner_position",
                                                              "inner_size",
                                                              "internal_toggle_maximize",
                                                              "is_always_on_top",
                                                              "is_closable",
                                                              "is_decorated",
                                                              "is_enabled",
                                                              "is_focused",
                                                              "is_fullscreen",
                                                              "is_maximizable",
                                                              "is_maximized",
                                                              "is_minimizable",
                                                              "is_minimized",
                                                              "is_resizable",
                                                              "is_visible",
                                                              "maximize",
                                                              "minimize",
                                                              "monitor_from_point",
                                                              "outer_position",
                                                              "outer_size",
                                                              "primary_monitor",
                                                              "request_user_attention",
                                                              "scale_factor",
                                                              "set_always_on_bottom",
                                                              "set_always_on_top",
                                                              "set_background_color",
                                                              "set_badge_count",
                                                              "set_badge_label",
                                                              "set_closable",
                                                              "set_content_protected",
                                                              "set_cursor_grab",
                                                              "set_cursor_icon",
                                                              "set_cursor_position",
                                                              "set_cursor_visible",
                                                              "set_decorations",
                                                              "set_effects",
                                                              "set_enabled",
                                                              "set_focus",
                                                              "set_focusable",
                                                              "set_fullscreen",
                                                              "set_icon",
                                                              "set_ignore_cursor_events",
                                                              "set_max_size",
                                                              "set_maximizable",
                                                              "set_min_size",
                                                              "set_minimizable",
                                                              "set_overlay_icon",
                                                              "set_position",
                                                              "set_progress_bar",
                                                              "set_resizable",
                                                              "set_shadow",
                                                              "set_simple_fullscreen",
                                                              "set_size",
                                                              "set_size_constraints",
                                                              "set_skip_taskbar",
                                                              "set_theme",
                                                              "set_title",
                                                              "set_title_bar_style",
                                                              "set_visible_on_all_workspaces",
                                                              "show",
                                                              "start_dragging",
                                                              "start_resize_dragging",
                                                              "theme",
                                                              "title",
                                                              "toggle_maximize",
                                                              "unmaximize",
                                                              "unminimize"};
// Mostly queries (positions, sizes, is_* states, monitors, title, theme) plus
// internal_toggle_maximize. No set_* command, create, close or destroy is a member.
constexpr std::array<std::string_view, 26> WINDOW_DEFAULT = {
    "allow-get-all-windows",    "allow-scale-factor",
    "allow-inner-position",     "allow-outer-position",
    "allow-inner-size",         "allow-outer-size",
    "allow-is-fullscreen",      "allow-is-minimized",
    "allow-is-maximized",       "allow-is-focused",
    "allow-is-decorated",       "allow-is-resizable",
    "allow-is-maximizable",     "allow-is-minimizable",
    "allow-is-closable",        "allow-is-visible",
    "allow-is-enabled",         "allow-title",
    "allow-current-monitor",    "allow-primary-monitor",
    "allow-monitor-from-point", "allow-available-monitors",
    "allow-cursor-position",    "allow-theme",
    "allow-is-always-on-top",   "allow-internal-toggle-maximize"};

constexpr std::array<std::string_view, 3> OPENER_COMMANDS = {"open_path", "open_url",
                                                             "reveal_item_in_dir"};
// open_path is not a default member. "allow-default-urls" names no command; it is the scope-only
// permission that build_manifest adds for this manifest alone.
constexpr std::array<std::string_view, 3> OPENER_DEFAULT = {
    "allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"};

// Keys appear in byte order, the order the map gives them anyway. Each key must be unique:
// build_manifest_table's emplace keeps the first manifest of a repeated key, and manifest_commands
// returns the first match.
constexpr std::array<ManifestSource, 11> MANIFESTS = {{
    {"core", CORE_COMMANDS, CORE_DEFAULT},
    {"core:app", APP_COMMANDS, APP_DEFAULT},
    {"core:event", EVENT_COMMANDS, EVENT_DEFAULT},
    {"core:image", IMAGE_COMMANDS, IMAGE_DEFAULT},
    {"core:menu", MENU_COMMANDS, MENU_DEFAULT},
    {"core:path", PATH_COMMANDS, PATH_DEFAULT},
    {"core:resources", RESOURCES_COMMANDS, RESOURCES_DEFAULT},
    {"core:tray", TRAY_COMMANDS, TRAY_DEFAULT},
    {"core:webview", WEBVIEW_COMMANDS, WEBVIEW_DEFAULT},
    {"core:window", WINDOW_COMMANDS, WINDOW_DEFAULT},
    {"opener", OPENER_COMMANDS, OPENER_DEFAULT},
}};

// The opener's scope-only permission and the URL patterns it allows.
constexpr std::string_view OPENER_KEY = "opener";
constexpr std::string_view DEFAULT_URLS_ID = "allow-default-urls";
// Each pattern becomes one entry of the permission's allow scope. None of them is compiled or
// checked here.
constexpr std::array<std::string_view, 4> DEFAULT_URL_PATTERNS = {"mailto:*", "tel:*", "http://*",
                                                                  "https://*"};

// Makes a command's id suffix: a copy with each '_' turned into '-' and every other byte kept. For
// example, "remove_at" gives "remove-at", and an empty command gives an empty suffix.
std::string dashed(std::string_view command) {
  std::string text(command);
  for (char& c : text) {
    if (c == '_') c = '-';
  }
  return text;
}

// Builds a permission for one command. The command goes under allowed_commands when `allow` is
// true and under denied_commands otherwise; scope and description stay empty. The caller passes
// the same id it uses as the map key, so identifier equals the key.
Permission command_permission(std::string id, std::string_view command, bool allow) {
  Permission permission;
  permission.identifier = std::move(id);
  (allow ? permission.allowed_commands : permission.denied_commands).emplace_back(command);
  return permission;
}

// The manifest's only set is its default set, filled from the source; the sets map is left empty.
PermissionManifest build_manifest(const ManifestSource& source) {
  PermissionManifest manifest;
  manifest.default_set.identifier = "default";
  manifest.default_set.members.assign(source.default_members.begin(), source.default_members.end());
  for (std::string_view command : source.commands) {
    // For "set_title" this gives "allow-set-title", which allows the command, and
    // "deny-set-title", which denies it. The allow id goes through allow_permission_id so the
    // public function and the table agree.
    std::string allow_id = allow_permission_id(command);
    std::string deny_id = "deny-" + dashed(command);
    // emplace leaves an existing entry in place, so two commands that dash to the same text would
    // keep the first command's permissions.
    manifest.permissions.emplace(allow_id, command_permission(allow_id, command, true));
    manifest.permissions.emplace(deny_id, command_permission(deny_id, command, false));
  }
  // Only the opener manifest gets this extra permission. It lists no commands, so it adds a URL
  // scope and nothing else.
  if (source.key == OPENER_KEY) {
    Permission urls;
    urls.identifier = DEFAULT_URLS_ID;
    // Engages the allow list before any pattern is added; the deny scope stays nullopt.
    urls.scope.allow.emplace();
    for (std::string_view pattern : DEFAULT_URL_PATTERNS) {
      urls.scope.allow->push_back(platform::json::Value{{"url", pattern}});
    }
    // The key is copied from urls.identifier before urls is moved, because the map's pair builds
    // its key member first.
    manifest.permissions.emplace(urls.identifier, std::move(urls));
  }
  return manifest;
}

}  // namespace

// Exposes the id rule that build_manifest uses for allow permissions, so a caller can name the
// permission for a command without a table.
std::string allow_permission_id(std::string_view command) {
  return "allow-" + dashed(command);
}

// Builds a fresh table from MANIFESTS on every call. Keys, ids and members are copied into
// strings, so the table does not refer back to the constant arrays.
ManifestTable build_manifest_table() {
  ManifestTable table;
  for (const ManifestSource& source : MANIFESTS) {
    table.emplace(source.key, build_manifest(source));
  }
  return table;
}

// Lookup order is permission, then default set, then further sets, so a permission whose id equals
// the default set's identifier would win. Pointers in the result point into `table` and stay valid
// while those entries remain in it.
std::optional<ResolvedMember> resolve_member(const ManifestTable& table, std::string_view owner_key,
                                             std::string_view member) {
  std::string_view manifest_key = owner_key;
  std::string_view id = member;
  // Splitting at the last ':' lets a key with colons be named: "core:window:default" gives
  // manifest "core:window" and id "default". A member without ':' stays in `owner_key`. "core:app"
  // is read as id "app" in manifest "core", not as that manifest's set.
  if (const std::size_t colon = member.rfind(':'); colon != std::string_view::npos) {
    manifest_key = member.substr(0, colon);
    id = member.substr(colon + 1);
  }
  const auto manifest = table.find(manifest_key);
  // An unknown manifest key gives empty before the id is looked at.
  if (manifest == table.end()) return std::nullopt;
  // On success, manifest is always set, together with exactly one of permission and set.
  ResolvedMember resolved{.manifest = &manifest->second};
  if (const auto permission = manifest->second.permissions.find(id);
      permission != manifest->second.permissions.end()) {
    resolved.permission = &permission->second;
  } else if (id == manifest->second.default_set.identifier) {
    resolved.set = &manifest->second.default_set;
  } else if (const auto set = manifest->second.sets.find(id); set != manifest->second.sets.end()) {
    resolved.set = &set->second;
  } else {
    // A known manifest with an unknown id also gives empty.
    return std::nullopt;
  }
  return resolved;
}

// Reads the static source data, not a table, so the span stays valid for the whole program. A
// linear scan over the eleven entries finds the key.
std::span<const std::string_view> manifest_commands(std::string_view manifest_key) {
  for (const auto& source : MANIFESTS) {
    if (source.key == manifest_key) return source.commands;
  }
  // An unknown key and "core", whose list is empty, both give an empty span, so a caller cannot
  // tell them apart.
  return {};
}

}  // namespace tolmi::config
