#pragma once
// A plugin of the web-view shell: a name, the commands "plugin:<name>|<command>" it carries
// out, and scripts it adds to every window.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/admission.hpp"
#include "platform/webview/command_call.hpp"

namespace tolmi::platform::webview {

class ApplicationHandle;

// What the bridge knows of a call "plugin:<name>|<command>" beyond the call itself: the
// command part after "|", the admission with the scopes of the matching grants, and the
// bridge's token of the calling document (listeners are kept per document).
struct PluginCall {
  std::string_view command;
  const config::Admission& admission;
  std::string_view document;
};

// Called on the UI thread for an admitted call of the plugin. Gives false when the plugin has
// no such command (the bridge then answers "Command <name> not found"); otherwise it has
// answered the call, or will.
using PluginCommandHandler = std::function<bool(const PluginCall& plugin_call, CommandCall& call,
                                                const ApplicationHandle& app)>;

struct Plugin {
  std::string name;
  PluginCommandHandler handle;
  // Initialisation scripts for the top frame of every window, at document start, after the
  // window's own initialisation scripts.
  std::vector<std::string> init_scripts;
};

}  // namespace tolmi::platform::webview
