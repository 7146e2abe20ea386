#pragma once
// The page bridge inside a window: the content manager with the relay in the isolated world,
// the page's API and the initialisation scripts in the main world, and the native handler.
#include <string>
#include <vector>

#include "platform/webview/app_core.hpp"

namespace tolmi::platform::webview::detail {

// A new content manager for `window` (the caller owns the reference): the native handler
// registered in the isolated world only, the relay there, then in the main world the page's
// API and `scripts` (the window's, then the plugins'), top frame only, at document start.
WebKitUserContentManager* create_bridge_content(AppCore& app,
                                                const std::shared_ptr<WindowCore>& window,
                                                const std::vector<std::string>& scripts);

}  // namespace tolmi::platform::webview::detail
