#pragma once
// A plugin of the web-view shell: a name, the commands "plugin:<name>|<command>" it carries
// out, and scripts it adds to every window.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webview/command_call.hpp"

namespace tolmi::platform::webview {

class ApplicationHandle;

// Called on the UI thread for an admitted call "plugin:<name>|<command>" with `command` the
// part after "|". Gives false when the plugin has no such command (the bridge then answers
// "Command <name> not found"); otherwise it has answered the call, or will.
using PluginCommandHandler =
    std::function<bool(std::string_view command, CommandCall& call, const ApplicationHandle& app)>;

struct Plugin {
  std::string name;
  PluginCommandHandler handle;
  // Initialisation scripts for the top frame of every window, at document start, after the
  // window's own initialisation scripts.
  std::vector<std::string> init_scripts;
};

}  // namespace tolmi::platform::webview
