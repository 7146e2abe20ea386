#pragma once
// The web-view shell's application: the builder, the running application's handle, and the
// start that runs the GTK message loop on the calling thread and never returns.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_context.hpp"
#include "platform/webview/command_call.hpp"
#include "platform/webview/plugin.hpp"
#include "platform/webview/shell_error.hpp"
#include "platform/webview/window.hpp"

namespace tolmi::platform::webview {

namespace detail {
struct AppCore;
}

// The version of this shell layer, as the app plugin's shell_version command reports it.
inline constexpr std::string_view SHELL_VERSION = "1.0.0";

// The running application. Cheap to copy (`app_handle_clone`); copies refer to the same
// application. Every member may be called from any thread unless it says otherwise.
class ApplicationHandle {
 public:
  // The XDG user data folder (g_get_user_data_dir) joined with the bundle identifier.
  std::expected<std::filesystem::path, ShellError> app_data_dir() const;

  // Sends event `name` with `payload_json` (JSON text written by the program's own writer) to
  // every listener in every window. Marshalled to the UI thread; returns before delivery.
  // Fails on a name that check_event_name refuses.
  std::expected<void, ShellError> emit_event(std::string_view name,
                                             std::string payload_json = "null") const;

  // The window with this label, if it is open. UI thread only.
  std::optional<Window> get_window(std::string_view label) const;
  // Every open window, in creation order. UI thread only.
  std::vector<Window> windows() const;

  // The context the application was built from.
  const config::ApplicationContext& context() const;

  explicit ApplicationHandle(std::shared_ptr<detail::AppCore> core);
  const std::shared_ptr<detail::AppCore>& core() const { return core_; }

 private:
  std::shared_ptr<detail::AppCore> core_;
};

inline ApplicationHandle app_handle_clone(const ApplicationHandle& app) {
  return app;
}

// Event names admit ASCII letters, digits, '-', '/', ':' and '_' and must not be empty.
// Error: "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."
std::expected<void, ShellError> check_event_name(std::string_view name);

// Runs once on the UI thread when the message loop starts, before any window exists.
using SetupHook = std::function<std::expected<void, ShellError>(ApplicationHandle& app)>;

struct AppBuilder {
  std::vector<Plugin> plugins;
  CommandHandler command_handler;  // empty: every own command is "not found"
  SetupHook setup_hook;            // empty: nothing runs at start
};

// A builder with the shell's defaults: no plugins of the application's own, no command
// handler, no set-up hook. The page-bridge key is drawn once per run when the app is built.
AppBuilder shell_builder_default();

// Removes every plugin named like `plugin`, then appends `plugin`.
void register_plugin(AppBuilder& builder, Plugin plugin);
void set_command_handler(AppBuilder& builder, CommandHandler handler);
void set_setup_hook(AppBuilder& builder, SetupHook hook);

// Builds the application (GTK on the calling thread, the browser context with the local
// scheme, the built-in plugins path, event, window, webview, app, resources, image, menu, then
// the builder's plugins) and runs the message loop on the calling thread, which becomes the UI
// thread. Never returns:
//  - a failed build writes "Failed to run the application: <error>" to standard error, exit 101;
//  - a set-up hook error writes "Failed to setup app: error encountered during setup hook:
//    <text>" to standard error, exit 101;
//  - when the last window has closed the process exits with status 0.
[[noreturn]] void build_and_run_app(AppBuilder builder, config::ApplicationContext context);

// What a build of the program fixes about the shell beyond the context.
struct ShellSettings {
  // A PEM certificate trusted for `tls_host` on top of the system's trust (test builds: a
  // local HTTPS server playing the remote application). Empty: none.
  std::string tls_certificate_file;
  std::string tls_host;
};

// From the generated build header: TEST_TLS_CERTIFICATE for REMOTE_HOSTNAME.
ShellSettings shell_settings_from_build();

// build_and_run_app with explicit settings (the two-argument form passes
// shell_settings_from_build()).
[[noreturn]] void build_and_run_app(AppBuilder builder, config::ApplicationContext context,
                                    ShellSettings settings);

}  // namespace tolmi::platform::webview
