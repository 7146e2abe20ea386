#pragma once
// The program's compiled-in configuration, built once per run on the context thread and
// handed to the web-view shell by the start-up. Nothing in it is read from a file, the command
// line or the environment.
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/asset_table.hpp"
#include "config/grant_table.hpp"
#include "config/permission_sets.hpp"
#include "config/semantic_version.hpp"
#include "config/url.hpp"
#include "config/window_icon.hpp"
#include "platform/json/json.hpp"

namespace tolmi::config {

inline constexpr std::string_view PRODUCT_NAME = "TOLMI Dervinta";
inline constexpr std::string_view VERSION_TEXT = "0.2.0";
// Country domain, maker word, product word. The shell names the data folder after it.
inline constexpr std::string_view BUNDLE_IDENTIFIER = "lt.tolmi.dervinta";
inline constexpr std::string_view PACKAGE_NAME = "tolmi-app-desktop";
inline constexpr std::string_view DEV_SERVER_URL = "http://localhost:1420";
inline constexpr std::string_view FRONTEND_FOLDER = "./frontend";

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;
};

// A window the shell would create at start-up. The configuration declares none: the set-up
// step creates window `main` itself.
struct WindowDeclaration {
  std::string label;
  std::string url;
  std::string title;
};

struct ApplicationSettings {
  std::vector<WindowDeclaration> windows;              // none
  std::optional<std::string> content_security_policy;  // none
  bool freeze_prototype = false;
  bool bridge_isolation = false;                        // no isolation of the page bridge
  std::optional<std::vector<std::string>> asset_scope;  // the asset protocol has no scope
  std::vector<std::pair<std::string, std::string>> extra_headers;  // none
};

struct BuildSettings {
  std::filesystem::path frontend_folder;  // "./frontend"
  Url dev_server_url;                     // for development runs of a shell; unused here
};

struct BundleSettings {
  std::vector<std::filesystem::path> icons;  // the five icon files, in order
  // No fixed browser runtime folder: the browser installed on the machine is used. The
  // per-platform packaging sections keep the shell's defaults and are not represented.
  std::optional<std::filesystem::path> browser_runtime_folder;
};

// Plugin name to its settings: exactly "opener" -> {}.
using PluginSettings = std::map<std::string, platform::json::Value, std::less<>>;

struct Configuration {
  Identity identity;
  ApplicationSettings app;
  BuildSettings build;
  BundleSettings bundle;
  PluginSettings plugins;
};

struct PackageInfo {
  std::string name;               // the product name
  SemanticVersion version;        // 0.2.0
  std::string_view authors;       // empty
  std::string_view description;   // empty
  std::string_view package_name;  // "tolmi-app-desktop"
};

// What the shell's permission authority is made from. The program's own page commands are
// not in these tables; admission.hpp admits them by origin.
struct PermissionAuthority {
  ManifestTable manifests;
  GrantTable grants;
  bool app_declares_manifest = false;  // the application has no permission manifest of its own
};

struct ApplicationContext {
  Configuration config;
  PackageInfo package;
  std::optional<Icon> app_icon;  // none
  Icon default_window_icon;
  PermissionAuthority authority;
  AssetTable assets;
};

// Builds the context from the compiled-in values, moving `assets` into it. Fails only when a
// compiled-in value does not parse (the development server URL, the version or a pattern of
// the grant table), with that step's message.
std::expected<ApplicationContext, std::string> build_app_context(AssetTable assets);

// The context thread's body: builds the context. An error is the failing step's fatal
// message; this function writes nothing itself. The start-up writes the message to standard
// error from the context thread, then its fixed context-failure line, and exits with 101.
std::expected<ApplicationContext, std::string> context_thread_main(AssetTable assets);

// The builder with other compiled-in texts, so that tests can make a step fail.
struct ContextValues {
  std::string_view dev_server_url = DEV_SERVER_URL;
  std::string_view version = VERSION_TEXT;
  std::string remote_pattern = remote_pattern_text();
};
std::expected<ApplicationContext, std::string> build_app_context(AssetTable assets,
                                                                 const ContextValues& values);

}  // namespace tolmi::config
