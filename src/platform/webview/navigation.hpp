#pragma once
// What a window's web view does off the main road: a main-frame navigation to a scheme the
// view does not load, a failed main-frame load, and the end of its web process.
#include <string_view>

#include <webkit2/webkit2.h>

namespace tolmi::platform::webview::detail {

struct WindowCore;

// What becomes of a main-frame navigation by the scheme of its address.
enum class SchemeHandling {
  loaded,            // http, https, the local scheme, about, data, blob: the view loads it
  handed_to_system,  // mailto, tel: opened through the opener's open_url, the page stays
  dropped,           // any other scheme: nothing happens, the page stays
};
SchemeHandling scheme_handling(std::string_view uri);

// Whether `uri` is a page of the watched hosts: the remote application's host or
// "localhost", compared as whole host names, whatever the scheme and the port.
bool watched_host(std::string_view uri);

// Connects the handlers to the window's view. `first_uri` is the window's first page, shown
// again when the web process ends twice in a short time.
void watch_navigation(WindowCore& window, std::string_view first_uri);

}  // namespace tolmi::platform::webview::detail
