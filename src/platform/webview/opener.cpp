// The URL opener: open_url and reveal_item_in_dir, and its link-interception script.
#include "platform/webview/opener.hpp"

#include <gio/gio.h>

#include "config/admission.hpp"
#include "platform/webview/application.hpp"
#include "platform/webview/path_commands.hpp"
#include "platform/webview/plugin_arguments.hpp"
#include "platform/webview/script_text.hpp"
#include "tolmi/embedded/opener_link_script.hpp"

namespace tolmi::platform::webview {
namespace {

using detail::argument_error;

// How much of an over-long address its refusal shows.
constexpr std::size_t SHOWN_URL_PREFIX = 64;

// "Failed to open url <the first 64 bytes>… (<size> bytes): ...": the refusal of an address
// that no handler can be given names it by its start, cut before a UTF-8 sequence, and its
// size, so the answer does not carry the whole address back.
std::string over_long_url_error(std::string_view url) {
  std::size_t cut = SHOWN_URL_PREFIX;
  while (cut > 0 && (static_cast<unsigned char>(url[cut]) & 0xC0) == 0x80) --cut;
  return "Failed to open url " + std::string(url.substr(0, cut)) + "… (" +
         std::to_string(url.size()) + " bytes): the address is longer than the " +
         std::to_string(OPENER_URL_LIMIT) + " bytes that a handler can be given";
}

std::expected<void, std::string> open_url(const PluginCall& plugin_call, const CommandCall& call,
                                          const UriLauncher& launcher) {
  auto url = detail::system_text_argument(call, plugin_call.command, "url");
  if (!url) return std::unexpected(url.error());
  if (detail::optional_argument(call, "with") != nullptr) {
    return std::unexpected(argument_error(plugin_call.command, "with",
                                          "opening with a chosen program is not supported"));
  }
  // Before the scope is checked, which parses the address.
  if (url->size() > OPENER_URL_LIMIT) return std::unexpected(over_long_url_error(*url));
  // The scopes decide before anything is opened: "mailto:*", "tel:*", "http://*", "https://*"
  // in this program; a file: URL, for one, is refused.
  if (!config::opener_url_allowed(plugin_call.admission, *url)) {
    return std::unexpected("Not allowed to open url " + *url);
  }
  auto launched = launcher(*url);
  if (!launched) return std::unexpected("Failed to open url " + *url + ": " + launched.error());
  return {};
}

// Opens the folder that holds each item (the file manager shows its contents).
std::expected<void, std::string> reveal_items(const PluginCall& plugin_call,
                                              const CommandCall& call,
                                              const UriLauncher& launcher) {
  std::vector<std::string> paths;
  if (detail::optional_argument(call, "paths") != nullptr) {
    auto list = detail::system_text_list_argument(call, plugin_call.command, "paths");
    if (!list) return std::unexpected(list.error());
    paths = std::move(*list);
  } else {
    auto path = detail::system_text_argument(call, plugin_call.command, "path");
    if (!path) return std::unexpected(path.error());
    paths.push_back(std::move(*path));
  }
  if (paths.empty()) return std::unexpected(std::string("no item to reveal"));
  for (const auto& path : paths) {
    if (!path_is_absolute(path)) {
      return std::unexpected("Failed to reveal " + path + ": the path is not absolute");
    }
    if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
      return std::unexpected("Failed to reveal " + path + ": no such file or folder");
    }
  }
  for (const auto& path : paths) {
    const std::string folder = path_dirname(path_normalize(path));
    gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
    if (uri == nullptr) return std::unexpected("Failed to reveal " + path);
    auto launched = launcher(uri);
    g_free(uri);
    if (!launched) return std::unexpected("Failed to reveal " + path + ": " + launched.error());
  }
  return {};
}

}  // namespace

std::expected<void, std::string> launch_default_for_uri(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  std::string text = error != nullptr ? error->message : "no handler";
  if (error != nullptr) g_error_free(error);
  return std::unexpected(text);
}

Plugin init_url_opener_plugin(bool intercept_links) {
  return init_url_opener_plugin(intercept_links, launch_default_for_uri);
}

Plugin init_url_opener_plugin(bool intercept_links, UriLauncher launcher) {
  Plugin plugin;
  plugin.name = std::string(OPENER_PLUGIN_NAME);
  if (intercept_links) {
    std::string script(embedded::opener_link_script_text());
    detail::fill_placeholder(script, "__TOLMI_OPENER_URL_LIMIT__",
                             std::to_string(OPENER_URL_LIMIT));
    plugin.init_scripts.push_back(std::move(script));
  }
  plugin.handle = [launcher = std::move(launcher)](const PluginCall& plugin_call, CommandCall& call,
                                                   const ApplicationHandle&) {
    std::expected<void, std::string> done;
    if (plugin_call.command == "open_url") {
      done = open_url(plugin_call, call, launcher);
    } else if (plugin_call.command == "reveal_item_in_dir") {
      done = reveal_items(plugin_call, call, launcher);
    } else {
      return false;
    }
    if (done) {
      call.responder.resolve_json("null");
    } else {
      call.responder.reject(done.error());
    }
    return true;
  };
  return plugin;
}

}  // namespace tolmi::platform::webview
