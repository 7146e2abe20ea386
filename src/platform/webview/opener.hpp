#pragma once
// The URL-opener plugin "opener": the commands open_url and reveal_item_in_dir, each checked
// against the opener's "url" scope of the grant table before anything is opened, and, with
// link interception on, the link script that hands new-window links to open_url.
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/webview/plugin.hpp"

namespace tolmi::platform::webview {

inline constexpr std::string_view OPENER_PLUGIN_NAME = "opener";

// The longest address, in bytes, that can be handed to the system's handler. The launcher
// gives the address to the handling program as one argument of its command line, and the
// kernel takes no argument longer than 128 KiB with its terminating NUL (MAX_ARG_STRLEN), so
// a longer address can reach no handler at all: it is refused before it is parsed.
inline constexpr std::size_t OPENER_URL_LIMIT = 128 * 1024 - 1;

// Opens a URI with the system's default handler; gives the system's error text on failure.
using UriLauncher = std::function<std::expected<void, std::string>(const std::string& uri)>;

// The system's launcher: g_app_info_launch_default_for_uri.
std::expected<void, std::string> launch_default_for_uri(const std::string& uri);

// The opener with the system's launcher.
Plugin init_url_opener_plugin(bool intercept_links);
// The opener with another launcher (tests observe what would be opened).
Plugin init_url_opener_plugin(bool intercept_links, UriLauncher launcher);

}  // namespace tolmi::platform::webview
