// The program's entry: puts the application together, builds its context on a thread with a
// large stack, and runs the message loop on this thread, which is the UI thread from then on.
// The program reads no command-line argument and no environment variable of its own.
#include <gdk/gdk.h>
#include <glib.h>

#include <utility>

#include "config/app_context.hpp"
#include "config/asset_table.hpp"
#include "platform/webview/webview.hpp"
#include "shell/core/command_dispatcher.hpp"
#include "shell/main_window.hpp"
#include "shell/startup.hpp"

namespace webview = tolmi::platform::webview;

int main() {
  webview::AppBuilder builder = webview::shell_builder_default();

  // Links that would open a new window go to the system's default handler instead.
  webview::register_plugin(builder, webview::init_url_opener_plugin(true));

  webview::set_command_handler(
      builder, [](webview::CommandCall& call) { return tolmi::shell::dispatch_command(call); });
  webview::set_setup_hook(builder, [](webview::ApplicationHandle& app) {
    // GTK's initialisation sets the window class to the program's name with a capital first
    // letter; the class is the program's name itself (see below), set before any window exists.
    gdk_set_program_class(g_get_prgname());
    return tolmi::shell::setup_main_window(app);
  });

  // Stops the process with status 101 when the thread cannot be created or the build fails.
  tolmi::config::ApplicationContext context =
      tolmi::shell::build_on_context_thread<tolmi::config::ApplicationContext>(
          [assets = tolmi::config::embedded_assets()]() mutable {
            return tolmi::config::context_thread_main(std::move(assets));
          });

  // The program's name is the bundle identifier, which names the desktop entry too
  // (lt.tolmi.dervinta.desktop): it becomes the Wayland app id and both parts of the X11
  // window class (WM_CLASS), by which docks match the running window to its launcher and icon.
  g_set_prgname(context.config.identity.identifier.c_str());

  // Never returns: the process ends inside the loop, with status 0 once the last window has
  // closed, or with 101 when the build or the set-up step fails.
  webview::build_and_run_app(std::move(builder), std::move(context));
}
