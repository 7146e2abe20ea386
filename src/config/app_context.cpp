/*
 * Assembles the ApplicationContext from compiled-in constants and a ContextValues. Three steps can
 * fail: parsing the development server URL, parsing the version, and building the grant table.
 * They run in that order, and the first failure returns its message unchanged. Everything else,
 * including the empty application settings and the single "opener" plugin entry, is fixed.
 */
#include "config/app_context.hpp"

#include <array>

namespace tolmi::config {
namespace {

// Copied into BundleSettings::icons in this order.
constexpr std::array<std::string_view, 5> ICON_PATHS = {"icons/32x32.png", "icons/128x128.png",
                                                        "icons/128x128@2x.png", "icons/icon.icns",
                                                        "icons/icon.ico"};
constexpr std::string_view OPENER_PLUGIN = "opener";
// PackageInfo's authors and description are string_views, so they point at this static constant
// rather than at a temporary.
constexpr std::string_view NO_TEXT = "";

}  // namespace

std::expected<ApplicationContext, std::string> build_app_context(AssetTable assets,
                                                                 const ContextValues& values) {
  Identity identity{std::string(PRODUCT_NAME), std::string(values.version),
                    std::string(BUNDLE_IDENTIFIER)};

  auto dev_server_url = parse_url(values.dev_server_url);
  if (!dev_server_url) return std::unexpected(dev_server_url.error());
  BuildSettings build{std::filesystem::path(FRONTEND_FOLDER), std::move(*dev_server_url)};

  BundleSettings bundle;
  for (std::string_view icon : ICON_PATHS) bundle.icons.emplace_back(icon);

  PluginSettings plugins;
  // The opener's plugin settings are an empty JSON object; its URL rules live in the grant table's
  // global scope instead.
  plugins.insert_or_assign(std::string(OPENER_PLUGIN), platform::json::Value::object());

  Configuration config{std::move(identity), ApplicationSettings{}, std::move(build),
                       std::move(bundle), std::move(plugins)};

  auto version = parse_semantic_version(values.version);
  if (!version) return std::unexpected(version.error());
  PackageInfo package{std::string(PRODUCT_NAME), std::move(*version), NO_TEXT, NO_TEXT,
                      PACKAGE_NAME};

  ManifestTable manifests = build_manifest_table();
  auto grants = build_grant_table(values.remote_pattern);
  if (!grants) return std::unexpected(grants.error());
  PermissionAuthority authority{std::move(manifests), std::move(*grants), false};

  return ApplicationContext{std::move(config),     std::move(package),   std::nullopt,
                            default_window_icon(), std::move(authority), std::move(assets)};
}

// Uses the defaults of ContextValues: DEV_SERVER_URL, VERSION_TEXT and remote_pattern_text().
std::expected<ApplicationContext, std::string> build_app_context(AssetTable assets) {
  return build_app_context(std::move(assets), ContextValues{});
}

std::expected<ApplicationContext, std::string> context_thread_main(AssetTable assets) {
  return build_app_context(std::move(assets));
}

}  // namespace tolmi::config
