/*
 * Builds window `main` and adapts the webview shell to the interfaces the window state and the
 * hot-plug watcher expect. Each adapter forwards to an application or window handle and turns the
 * shell's errors into text through `with_text`. `setup_main_window` loads the saved state, builds
 * and maybe maximises the window, then registers the save handler and starts the watcher. The
 * handler and the watcher each hold handle clones of their own.
 */
#include "shell/main_window.hpp"

#include <memory>
#include <type_traits>
#include <utility>

#include "config/app_context.hpp"
#include "platform/webview/task_runtime.hpp"
#include "tolmi/embedded/offline_overlay_script.hpp"

namespace tolmi::shell {
namespace {

namespace webview = platform::webview;

// Turns a shell result into a text-error result: the error goes through describe_shell_error, and
// a value, if present, is moved out. For a void result the success carries nothing.
template <typename T>
std::expected<T, std::string> with_text(std::expected<T, webview::ShellError> result) {
  if (!result) return std::unexpected(webview::describe_shell_error(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace

std::string_view offline_overlay_script() {
  return embedded::offline_overlay_script_text();
}

// The handle is stored and then asked for the data folder on each call, not once here.
ShellAppDataFolder::ShellAppDataFolder(webview::ApplicationHandle app) : app_(std::move(app)) {}

std::expected<std::filesystem::path, std::string> ShellAppDataFolder::app_data_dir() const {
  return with_text(app_.app_data_dir());
}

// Holds a folder adapter built from the same application handle, so a save can find the state file
// through the window queries alone.
ShellWindowQueries::ShellWindowQueries(webview::Window window, webview::ApplicationHandle app)
    : window_(std::move(window)), folder_(std::move(app)) {}

std::expected<std::filesystem::path, std::string> ShellWindowQueries::app_data_dir() const {
  return folder_.app_data_dir();
}
std::expected<double, std::string> ShellWindowQueries::scale_factor() const {
  return with_text(window_.scale_factor());
}
std::expected<bool, std::string> ShellWindowQueries::is_maximized() const {
  return with_text(window_.is_maximized());
}
std::expected<PhysicalSize, std::string> ShellWindowQueries::inner_size() const {
  return with_text(window_.inner_size());
}
std::expected<PhysicalPosition, std::string> ShellWindowQueries::outer_position() const {
  return with_text(window_.outer_position());
}

ShellEventSink::ShellEventSink(webview::ApplicationHandle app) : app_(std::move(app)) {}

bool ShellEventSink::check_event_name(std::string_view name) {
  return webview::check_event_name(name).has_value();
}

std::expected<void, std::string> ShellEventSink::emit_event(std::string_view name) {
  // Every event goes out with the JSON payload "null", so a listener learns only the event's name.
  return with_text(app_.emit_event(name, "null"));
}

std::expected<void, webview::ShellError> setup_main_window(webview::ApplicationHandle& app) {
  // Cannot fail: a missing or unreadable file gives the default 1400 x 900 record with no
  // position.
  const WindowState state = load_window_state(ShellAppDataFolder(webview::app_handle_clone(app)));

  webview::WindowBuilder builder(app, std::string(MAIN_WINDOW_LABEL),
                                 std::string(MAIN_WINDOW_PATH));
  builder.title(std::string(config::PRODUCT_NAME))
      .inner_size(state.width, state.height)
      .resizable(true)
      .init_script(std::string(offline_overlay_script()));
  // A lone coordinate is ignored: the system places the window.
  if (state.x && state.y) builder.position(*state.x, *state.y);

  auto window = builder.build();
  // The build error is handed back as the shell's own error, not as text.
  if (!window) return std::unexpected(window.error());

  // Maximising follows the build, which used the saved size, so that size stays the window's size
  // when it is no longer maximised.
  if (state.maximized) {
    if (auto maximized = window->maximize(); !maximized) return std::unexpected(maximized.error());
  }

  // The registration is queued to the message loop, so neither the creation nor the maximise
  // above reaches the handler.
  window->on_event(
      [queries =
           ShellWindowQueries(webview::window_clone(*window), webview::app_handle_clone(app))](
          const webview::WindowEvent& event) { on_main_window_event(event, queries); });

  // The watcher owns its own handle until its event stream ends; nothing waits for it.
  webview::spawn_async_task([handle = webview::app_handle_clone(app)]() mutable {
    // The sink takes ownership of the handle moved into the task.
    discovery::usb_hotplug_watcher(std::make_unique<ShellEventSink>(std::move(handle)));
  });
  return {};
}

}  // namespace tolmi::shell
