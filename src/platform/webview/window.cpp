// Windows: the GTK window with its web view, its builder, its queries and the GTK signals that
// become window events.
#include "platform/webview/window.hpp"

#include <algorithm>
#include <utility>

#include "platform/webview/app_core.hpp"
#include "platform/webview/bridge.hpp"
#include "platform/webview/browser_keys.hpp"
#include "platform/webview/navigation.hpp"
#include "tolmi/remote_origin.hpp"

namespace tolmi::platform::webview {
namespace detail {

// The largest width or height of a native window that GDK supports, in pixels.
constexpr double MAX_NATIVE_WINDOW_SIZE = 32767.0;

ShellError window_closed_error(std::string_view label) {
  return {"window " + std::string(label) + " has been closed"};
}

void deliver_window_event(WindowCore& window, const WindowEvent& event) {
  // A handler may register another one (queued) or close the window: work on a copy.
  auto handlers = window.handlers;
  for (const auto& handler : handlers) {
    try {
      handler(event);
    } catch (...) {
      // A handler's failure stays its own; the other handlers still hear of the event.
    }
  }
}

namespace {

WindowCore& core_of(gpointer data) {
  return *static_cast<WindowCore*>(data);
}

int scale_of(const WindowCore& window) {
  return gtk_widget_get_scale_factor(GTK_WIDGET(window.window));
}

PhysicalSize physical_size(const WindowCore& window) {
  int width = 0;
  int height = 0;
  gtk_window_get_size(window.window, &width, &height);
  const int scale = scale_of(window);
  return {static_cast<std::uint32_t>(std::max(width, 0) * scale),
          static_cast<std::uint32_t>(std::max(height, 0) * scale)};
}

PhysicalPosition physical_position(const WindowCore& window) {
  int x = 0;
  int y = 0;
  gtk_window_get_position(window.window, &x, &y);
  const int scale = scale_of(window);
  return {x * scale, y * scale};
}

// Resized and moved, each only when it changed since the last report.
gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  WindowCore& window = core_of(data);
  if (!window.open()) return FALSE;
  const PhysicalSize size = physical_size(window);
  const PhysicalPosition position = physical_position(window);
  const bool resized = !window.last_size || window.last_size->width != size.width ||
                       window.last_size->height != size.height;
  const bool moved = !window.last_position || window.last_position->x != position.x ||
                     window.last_position->y != position.y;
  window.last_size = size;
  window.last_position = position;
  if (resized || moved) window.last_geometry_change = g_get_monotonic_time();
  if (resized) {
    WindowEvent event;
    event.kind = WindowEventKind::resized;
    event.size = size;
    deliver_window_event(window, event);
  }
  if (moved && window.open()) {
    WindowEvent event;
    event.kind = WindowEventKind::moved;
    event.position = position;
    deliver_window_event(window, event);
  }
  return FALSE;
}

gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
  WindowCore& window = core_of(data);
  window.mapped_at = g_get_monotonic_time();
  window.last_geometry_change = window.mapped_at;
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* state, gpointer data) {
  WindowCore& window = core_of(data);
  // A change of the maximised state moves and resizes the window: the quiet time starts anew.
  if ((state->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) != 0) {
    window.last_geometry_change = g_get_monotonic_time();
  }
  if ((state->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0) {
    window.maximize_pending = false;
  }
  return FALSE;
}

// A window is settled once the window manager has mapped it, carried out a maximise asked
// for, and left its geometry alone for a second. A window manager can answer in steps:
// openbox placed a new maximised window at -1,-1 and only then at 0,0, half a second later
// on a loaded machine. The limits count from the mapping, since a loaded machine can take
// many seconds to show a new window at all; they only matter when a window manager never
// carries out the maximise, or the window is never shown.
constexpr gint64 SETTLE_QUIET_US = 1'000'000;
constexpr gint64 SETTLE_LIMIT_US = 10'000'000;
constexpr gint64 UNMAPPED_LIMIT_US = 60'000'000;

bool settled(const WindowCore& window, gint64 since) {
  const gint64 now = g_get_monotonic_time();
  if (!window.open()) return true;
  if (window.mapped_at == 0) return now - since >= UNMAPPED_LIMIT_US;
  if (now - window.mapped_at >= SETTLE_LIMIT_US) return true;
  return !window.maximize_pending && now - window.last_geometry_change >= SETTLE_QUIET_US;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  WindowEvent event;
  event.kind = WindowEventKind::close_requested;
  deliver_window_event(core_of(data), event);
  return FALSE;  // the close goes ahead
}

gboolean on_focus(GtkWidget*, GdkEventFocus* focus, gpointer data) {
  WindowEvent event;
  event.kind = WindowEventKind::focused;
  event.focused = focus->in != 0;
  deliver_window_event(core_of(data), event);
  return FALSE;
}

void on_scale_factor(GObject*, GParamSpec*, gpointer data) {
  WindowCore& window = core_of(data);
  if (!window.open()) return;
  const int scale = scale_of(window);
  if (scale == window.last_scale) return;
  window.last_scale = scale;
  WindowEvent event;
  event.kind = WindowEventKind::scale_factor_changed;
  event.scale_factor = scale;
  deliver_window_event(window, event);
}

void on_destroy(GtkWidget*, gpointer data) {
  WindowCore& window = core_of(data);
  if (!window.open()) return;
  window.window = nullptr;
  window.view = nullptr;
  window.listeners.clear();
  WindowEvent event;
  event.kind = WindowEventKind::destroyed;
  deliver_window_event(window, event);
  window_was_destroyed(*window.app, window);
}

void release_core(gpointer data) {
  delete static_cast<std::shared_ptr<WindowCore>*>(data);
}

GdkPixbuf* icon_pixbuf(const config::Icon& icon) {
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) {
    return nullptr;
  }
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

bool on_ui_thread() {
  return g_main_context_is_owner(g_main_context_default()) != 0;
}

}  // namespace

Theme current_theme() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return Theme::light;
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name,
               nullptr);
  const bool dark = prefer_dark || (name != nullptr && g_str_has_suffix(name, "-dark")) ||
                    (name != nullptr && g_str_has_suffix(name, ":dark"));
  g_free(name);
  return dark ? Theme::dark : Theme::light;
}

}  // namespace detail

using detail::WindowCore;

Window::Window(std::shared_ptr<WindowCore> core)
    : core_(std::move(core)), label_(core_ ? core_->label : std::string()) {}

const std::string& Window::label() const {
  return label_;
}

std::expected<void, ShellError> Window::maximize() const {
  if (!core_->open()) return std::unexpected(detail::window_closed_error(label_));
  if (!gtk_window_is_maximized(core_->window)) {
    core_->maximize_pending = true;
    gtk_window_maximize(core_->window);
  }
  return {};
}

std::expected<void, ShellError> Window::close() const {
  if (!core_->open()) return std::unexpected(detail::window_closed_error(label_));
  gtk_window_close(core_->window);
  return {};
}

std::expected<void, ShellError> Window::show() const {
  if (!core_->open()) return std::unexpected(detail::window_closed_error(label_));
  gtk_widget_show_all(GTK_WIDGET(core_->window));
  gtk_window_present(core_->window);
  return {};
}

// The registration is queued to the loop, and the loop holds it back until the window has
// settled: under X11 the window manager answers a new window (mapping, placing) and a
// maximise asynchronously, and those answers belong to the creation, not to later events.
void Window::on_event(WindowEventHandler handler) const {
  if (!handler) return;
  struct Registration {
    std::shared_ptr<WindowCore> window;
    WindowEventHandler handler;
    gint64 since;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT_IDLE, 20,
      [](gpointer data) -> gboolean {
        auto* registration = static_cast<Registration*>(data);
        if (!detail::settled(*registration->window, registration->since)) return G_SOURCE_CONTINUE;
        if (registration->window->open()) {
          registration->window->handlers.push_back(std::move(registration->handler));
        }
        return G_SOURCE_REMOVE;
      },
      new Registration{core_, std::move(handler), g_get_monotonic_time()},
      [](gpointer data) { delete static_cast<Registration*>(data); });
}

std::expected<double, ShellError> Window::scale_factor() const {
  if (!core_->open()) return std::unexpected(detail::window_closed_error(label_));
  return static_cast<double>(detail::scale_of(*core_));
}

std::expected<bool, ShellError> Window::is_maximized() const {
  if (!core_->open()) return std::unexpected(detail::window_closed_error(label_));
  return gtk_window_is_maximized(core_->window) != 0;
}

std::expected<PhysicalSize, ShellError> Window::inner_size() const {
  if (!core_->open()) return std::unexpected(detail::window_closed_error(label_));
  return detail::physical_size(*core_);
}

std::expected<PhysicalPosition, ShellError> Window::outer_position() const {
  if (!core_->open()) return std::unexpected(detail::window_closed_error(label_));
  return detail::physical_position(*core_);
}

WindowBuilder::WindowBuilder(const ApplicationHandle& app, std::string label, std::string path)
    : app_(app.core()), label_(std::move(label)), path_(std::move(path)) {}

WindowBuilder& WindowBuilder::title(std::string title) {
  title_ = std::move(title);
  return *this;
}

WindowBuilder& WindowBuilder::inner_size(double width, double height) {
  width_ = width;
  height_ = height;
  return *this;
}

WindowBuilder& WindowBuilder::resizable(bool resizable) {
  resizable_ = resizable;
  return *this;
}

WindowBuilder& WindowBuilder::position(double x, double y) {
  position_ = std::pair{x, y};
  return *this;
}

WindowBuilder& WindowBuilder::init_script(std::string javascript) {
  init_scripts_.push_back(std::move(javascript));
  return *this;
}

std::expected<Window, ShellError> WindowBuilder::build() {
  if (!app_ || app_->web_context == nullptr) {
    return std::unexpected(ShellError{"the application is not running"});
  }
  if (!detail::on_ui_thread()) {
    return std::unexpected(ShellError{"windows can only be created on the UI thread"});
  }
  if (label_.empty()) return std::unexpected(ShellError{"a window needs a label"});
  for (const auto& open : app_->windows) {
    if (open->label == label_) {
      return std::unexpected(ShellError{"a window with the label `" + label_ + "` already exists"});
    }
  }
  if (path_.empty() || path_.front() != '/') {
    return std::unexpected(
        ShellError{"the window path `" + path_ + "` is not application-relative"});
  }
  if (!(width_ > 0) || !(height_ > 0)) {
    return std::unexpected(ShellError{"the window size is out of range"});
  }
  // GDK cannot make a native window larger than this; a larger size is cut down to it, as a
  // window system would, rather than refusing the window.
  const double width = std::min(width_, detail::MAX_NATIVE_WINDOW_SIZE);
  const double height = std::min(height_, detail::MAX_NATIVE_WINDOW_SIZE);

  auto core = std::make_shared<WindowCore>();
  core->app = app_.get();
  core->label = label_;
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  core->window = GTK_WINDOW(widget);
  gtk_window_set_title(core->window, title_.c_str());
  gtk_window_set_resizable(core->window, resizable_);
  gtk_window_set_default_size(core->window, static_cast<int>(width + 0.5),
                              static_cast<int>(height + 0.5));
  if (position_) {
    gtk_window_move(core->window, static_cast<int>(position_->first),
                    static_cast<int>(position_->second));
  }
  if (GdkPixbuf* icon = detail::icon_pixbuf(app_->context.default_window_icon)) {
    gtk_window_set_icon(core->window, icon);
    g_object_unref(icon);
  }
  core->last_scale = detail::scale_of(*core);

  std::vector<std::string> scripts = init_scripts_;
  for (const auto& plugin : app_->plugins) {
    scripts.insert(scripts.end(), plugin.init_scripts.begin(), plugin.init_scripts.end());
  }
  core->content = detail::create_bridge_content(*app_, core, scripts);
  core->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_->web_context,
                                            "user-content-manager", core->content, nullptr));
  g_object_unref(core->content);  // the view holds it
  // The program's pages are plain documents: compositing in software keeps the web process
  // far smaller than GPU-style layer compositing (about 110 MiB less measured here).
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(core->view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(core->view));

  // The signals reach the core through a shared pointer that lives as long as the widget.
  g_object_set_data_full(G_OBJECT(widget), "tolmi-window", new std::shared_ptr<WindowCore>(core),
                         detail::release_core);
  // Before GtkWindow's own handler, which ends the emission; GDK has already taken the new
  // geometry, so the queries answer with it.
  g_signal_connect(widget, "configure-event", G_CALLBACK(detail::on_configure), core.get());
  g_signal_connect(widget, "map-event", G_CALLBACK(detail::on_map), core.get());
  g_signal_connect(widget, "window-state-event", G_CALLBACK(detail::on_window_state), core.get());
  g_signal_connect(widget, "delete-event", G_CALLBACK(detail::on_delete), core.get());
  g_signal_connect(widget, "focus-in-event", G_CALLBACK(detail::on_focus), core.get());
  g_signal_connect(widget, "focus-out-event", G_CALLBACK(detail::on_focus), core.get());
  g_signal_connect(widget, "notify::scale-factor", G_CALLBACK(detail::on_scale_factor), core.get());
  g_signal_connect(widget, "destroy", G_CALLBACK(detail::on_destroy), core.get());

  app_->windows.push_back(core);
  const std::string address = std::string(LOCAL_ORIGIN) + path_;
  detail::watch_navigation(*core, address);
  detail::add_browser_keys(*core);
  webkit_web_view_load_uri(core->view, address.c_str());
  gtk_widget_show_all(widget);
  return Window(core);
}

}  // namespace tolmi::platform::webview
