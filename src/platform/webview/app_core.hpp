#pragma once
// Inside the web-view shell: the application's and the windows' shared records. Not part of
// the public interface; every member is touched on the UI thread only unless it says otherwise.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "config/app_context.hpp"
#include "platform/webview/application.hpp"
#include "platform/webview/command_call.hpp"
#include "platform/webview/plugin.hpp"
#include "platform/webview/window.hpp"

namespace tolmi::platform::webview::detail {

// A page's listener, registered through "plugin:event|listen" by one document of a window.
struct Listener {
  std::string document;  // the relay's token for the document that registered it
  std::string event;
  std::uint64_t id = 0;  // the page's handler id
};

struct AppCore;

struct WindowCore {
  AppCore* app = nullptr;
  std::string label;
  GtkWindow* window = nullptr;  // null once destroyed
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::vector<WindowEventHandler> handlers;
  std::vector<Listener> listeners;
  // The documents that registered listeners, the latest last; listeners are kept for the
  // few latest (a document restored from the back-forward cache still hears its events).
  std::vector<std::string> listener_documents;
  // The geometry last reported, so that a configure event gives only what changed.
  std::optional<PhysicalSize> last_size;
  std::optional<PhysicalPosition> last_position;
  int last_scale = 1;
  // What the window has settled from: when the window manager mapped it (0 until then), a
  // maximise asked for and not yet carried out, and the time of the last change of geometry.
  gint64 mapped_at = 0;
  bool maximize_pending = false;
  gint64 last_geometry_change = 0;

  bool open() const { return window != nullptr; }
};

// An image held for the page by the image plugin, named by its resource id.
struct ImageResource {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The largest image file that `plugin:image|from_path` reads: 16 MiB. The images a window
// shows are icons, the program's own at most 256 x 256 (256 KiB even as raw RGBA); 16 MiB
// also holds a 2000 x 2000 RGBA bitmap stored uncompressed. Reading that much on the UI
// thread takes milliseconds, where a file of gigabytes stalls the window and fills memory.
inline constexpr std::size_t IMAGE_FILE_LIMIT = std::size_t{16} << 20;

struct AppCore {
  explicit AppCore(config::ApplicationContext ctx) : context(std::move(ctx)) {}

  const config::ApplicationContext context;
  ShellSettings settings;
  std::vector<Plugin> plugins;  // built-in plugins first, then the builder's
  CommandHandler command_handler;
  SetupHook setup_hook;
  std::string bridge_key;  // 32 lower-case hex digits, drawn once per run
  WebKitWebContext* web_context = nullptr;
  std::vector<std::shared_ptr<WindowCore>> windows;  // open windows, in creation order
  std::map<std::uint64_t, ImageResource> resources;
  std::uint64_t next_resource_id = 1;
  bool setup_done = false;
  Theme theme = Theme::light;
  std::weak_ptr<AppCore> self;
};

// "window <label> has been closed".
ShellError window_closed_error(std::string_view label);

// The theme GTK is using now.
Theme current_theme();

// Takes a destroyed window off the list; the loop ends when it was the last one.
void window_was_destroyed(AppCore& app, WindowCore& window);

// Hands `event` to every handler registered on the window.
void deliver_window_event(WindowCore& window, const WindowEvent& event);

// Sends an event to the listeners of every window for which `accepts` gives true.
using WindowFilter = bool (*)(const WindowCore& window, std::string_view target);
void deliver_page_event(AppCore& app, std::string_view event, const std::string& payload_json,
                        std::string_view target = {}, WindowFilter accepts = nullptr);

// The shell's built-in plugins in registration order: path, event, window, webview, app,
// resources, image, menu.
std::vector<Plugin> builtin_plugins();

// The plugins of an application built from `builder`: the built-in ones, then the builder's.
std::vector<Plugin> application_plugins(const AppBuilder& builder);

// Admits and hands on one page call: refusals of the admission, "plugin <name> not found",
// "Command <name> not found", or the handler's own answer. Never throws.
void dispatch_call(AppCore& app, CommandCall& call, std::string_view document = {});

// Runs `work` on the UI thread: at once when called there, else queued to the main loop.
void run_on_ui_thread(std::function<void()> work);

// 16 bytes from getrandom(2), as 32 hex digits.
std::expected<std::string, std::string> draw_bridge_key();

}  // namespace tolmi::platform::webview::detail
