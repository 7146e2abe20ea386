#pragma once
// The page bridge inside a window: the content manager with the relay in the isolated world,
// the page's API and the initialisation scripts in the main world, and the native handler.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webview/app_core.hpp"

namespace tolmi::platform::webview::detail {

// A new content manager for `window` (the caller owns the reference): the native handler
// registered in the isolated world only, the relay there, then in the main world the page's
// API and `scripts` (the window's, then the plugins'), top frame only, at document start.
WebKitUserContentManager* create_bridge_content(AppCore& app,
                                                const std::shared_ptr<WindowCore>& window,
                                                const std::vector<std::string>& scripts);

// The admission of one call from its name, labels and origin alone (its arguments play no
// part): the grants that admit it, or the refusal text the call is answered with.
std::expected<config::Admission, std::string> admit_call(const AppCore& app,
                                                         const CommandCall& call);

// Hands an admitted call to its plugin or to the application's command handler: "plugin
// <name> not found", "Command <name> not found", or the handler's own answer. Never throws.
void dispatch_admitted_call(AppCore& app, CommandCall& call, const config::Admission& admission,
                            std::string_view document);

}  // namespace tolmi::platform::webview::detail
