// The built-in window and webview plugins: getters and a few actions on the calling window
// (or the window named by the "label" argument).
#include <array>
#include <cmath>

#include "platform/webview/app_core.hpp"
#include "platform/webview/plugin_arguments.hpp"

namespace tolmi::platform::webview::detail {
namespace {

using Answer = std::expected<json::Value, std::string>;

// An object of x and y as doubles; the cursor position is answered through it.
json::Value position_value(double x, double y) {
  json::Value value = json::Value::object();
  value["x"] = x;
  value["y"] = y;
  return value;
}

// An object of x and y as integers, for positions already multiplied by a scale factor.
json::Value int_position(int x, int y) {
  json::Value value = json::Value::object();
  value["x"] = x;
  value["y"] = y;
  return value;
}

// Negative sizes become 0 before the unsigned cast, so a width of -5 is answered as 0 and does not
// wrap to a huge number.
json::Value size_value(int width, int height) {
  json::Value value = json::Value::object();
  value["width"] = static_cast<std::uint32_t>(std::max(width, 0));
  value["height"] = static_cast<std::uint32_t>(std::max(height, 0));
  return value;
}

// A JSON description of a monitor, or null when there is none. GDK gives geometry and work area in
// logical pixels, and each is multiplied by the monitor's scale: a 1920x1080 monitor at scale 2
// answers a size of 3840x2160. The name is the monitor's model, or null when GDK has none.
json::Value monitor_value(GdkMonitor* monitor) {
  if (monitor == nullptr) return json::Value(nullptr);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle geometry{};
  GdkRectangle work_area{};
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work_area);
  json::Value value = json::Value::object();
  const char* model = gdk_monitor_get_model(monitor);
  value["name"] = model != nullptr ? json::Value(model) : json::Value(nullptr);
  value["position"] = int_position(geometry.x * scale, geometry.y * scale);
  value["size"] = size_value(geometry.width * scale, geometry.height * scale);
  json::Value area = json::Value::object();
  area["position"] = int_position(work_area.x * scale, work_area.y * scale);
  area["size"] = size_value(work_area.width * scale, work_area.height * scale);
  value["workArea"] = area;
  value["scaleFactor"] = static_cast<double>(scale);
  return value;
}

// The window a command acts on. By default it is the calling window; a "label" argument that is
// present and not null must be a string or the call fails with an argument error. Only open
// windows match, so an unknown label and a closed one both give "window <label> has been closed".
std::expected<std::shared_ptr<WindowCore>, std::string> target_window(AppCore& app,
                                                                      const CommandCall& call,
                                                                      std::string_view command) {
  std::string label = call.window_label;
  if (optional_argument(call, "label") != nullptr) {
    auto given = string_argument(call, command, "label");
    if (!given) return std::unexpected(given.error());
    label = *given;
  }
  for (const auto& window : app.windows) {
    if (window->label == label && window->open()) return window;
  }
  return std::unexpected(window_closed_error(label).text);
}

// A window that has no GdkWindow yet gives the empty state, so every flag tested through has_state
// reads false.
GdkWindowState state_of(const WindowCore& window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window.window));
  return gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState{};
}

bool has_state(const WindowCore& window, GdkWindowState flag) {
  return (state_of(window) & flag) != 0;
}

// GTK reports sizes and positions in logical pixels, and each is multiplied by the widget's scale
// factor: at scale 2 a GTK size of 800x600 is answered as 1600x1200. Without a GdkWindow,
// outer_size answers 0x0 and inner_position answers 0,0, because their values stay
// zero-initialised.
Answer window_getter(std::string_view command, WindowCore& window) {
  GtkWidget* widget = GTK_WIDGET(window.window);
  const int scale = gtk_widget_get_scale_factor(widget);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (command == "inner_size") {
    int width = 0;
    int height = 0;
    gtk_window_get_size(window.window, &width, &height);
    return size_value(width * scale, height * scale);
  }
  if (command == "outer_size") {
    GdkRectangle frame{};
    if (gdk != nullptr) gdk_window_get_frame_extents(gdk, &frame);
    return size_value(frame.width * scale, frame.height * scale);
  }
  if (command == "inner_position") {
    int x = 0;
    int y = 0;
    if (gdk != nullptr) gdk_window_get_origin(gdk, &x, &y);
    return int_position(x * scale, y * scale);
  }
  if (command == "outer_position") {
    int x = 0;
    int y = 0;
    gtk_window_get_position(window.window, &x, &y);
    return int_position(x * scale, y * scale);
  }
  if (command == "scale_factor") return json::Value(static_cast<double>(scale));
  if (command == "title") {
    const char* title = gtk_window_get_title(window.window);
    return json::Value(title != nullptr ? title : "");
  }
  if (command == "theme") return json::Value(current_theme() == Theme::dark ? "dark" : "light");
  if (command == "is_maximized") return json::Value(gtk_window_is_maximized(window.window) != 0);
  if (command == "is_minimized") return json::Value(has_state(window, GDK_WINDOW_STATE_ICONIFIED));
  if (command == "is_fullscreen") {
    return json::Value(has_state(window, GDK_WINDOW_STATE_FULLSCREEN));
  }
  if (command == "is_always_on_top") return json::Value(has_state(window, GDK_WINDOW_STATE_ABOVE));
  if (command == "is_focused") return json::Value(gtk_window_is_active(window.window) != 0);
  if (command == "is_decorated") {
    return json::Value(gtk_window_get_decorated(window.window) != 0);
  }
  // A window that cannot be resized cannot be maximised either, which matches
  // internal_toggle_maximize doing nothing for such a window.
  if (command == "is_resizable" || command == "is_maximizable") {
    return json::Value(gtk_window_get_resizable(window.window) != 0);
  }
  if (command == "is_minimizable") return json::Value(true);
  if (command == "is_closable") return json::Value(gtk_window_get_deletable(window.window) != 0);
  if (command == "is_visible") return json::Value(gtk_widget_get_visible(widget) != 0);
  if (command == "is_enabled") return json::Value(gtk_widget_get_sensitive(widget) != 0);
  if (command == "current_monitor") {
    GdkDisplay* display = gtk_widget_get_display(widget);
    return monitor_value(gdk != nullptr ? gdk_display_get_monitor_at_window(display, gdk)
                                        : nullptr);
  }
  // Reached only by a name that none of the branches above handles, and the answer is an error
  // with an empty text.
  return std::unexpected(std::string());  // not a getter of a window
}

// The names routed to window_command that need a target window. "close" and "show" are actions,
// and window_command handles them before it falls through to the getters.
constexpr std::array<std::string_view, 22> WINDOW_GETTERS{"current_monitor", "inner_position",
                                                          "inner_size",      "is_always_on_top",
                                                          "is_closable",     "is_decorated",
                                                          "is_enabled",      "is_focused",
                                                          "is_fullscreen",   "is_maximizable",
                                                          "is_maximized",    "is_minimizable",
                                                          "is_minimized",    "is_resizable",
                                                          "is_visible",      "outer_position",
                                                          "outer_size",      "scale_factor",
                                                          "theme",           "title",
                                                          "close",           "show"};

// internal_toggle_maximize also acts on a target window but is not in the list, so it is matched
// separately here.
bool is_window_command(std::string_view command) {
  for (auto name : WINDOW_GETTERS) {
    if (name == command) return true;
  }
  return command == "internal_toggle_maximize";
}

// Commands that need the display but no window. With no default display, each of them fails with
// "no display".
Answer display_command(std::string_view command, const CommandCall& call) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::unexpected(std::string("no display"));
  if (command == "primary_monitor") {
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    // When GDK names no primary monitor, the first monitor stands in; with no monitors at all the
    // answer is null.
    if (primary == nullptr && gdk_display_get_n_monitors(display) > 0) {
      primary = gdk_display_get_monitor(display, 0);
    }
    return monitor_value(primary);
  }
  if (command == "available_monitors") {
    json::Value monitors = json::Value::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      monitors.push_back(monitor_value(gdk_display_get_monitor(display, i)));
    }
    return monitors;
  }
  // Both coordinates must be numbers. The point is divided by each monitor's own scale before it
  // is compared with that monitor's logical geometry, and right and bottom edges are excluded: at
  // scale 2, x=3000 becomes 1500, which falls inside a 1920-wide monitor at 0. A point on no
  // monitor answers null.
  if (command == "monitor_from_point") {
    auto x = number_argument(call, command, "x");
    if (!x) return std::unexpected(x.error());
    auto y = number_argument(call, command, "y");
    if (!y) return std::unexpected(y.error());
    // Points are physical pixels; GDK's monitor layout is in logical ones.
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      const int scale = gdk_monitor_get_scale_factor(monitor);
      GdkRectangle area{};
      gdk_monitor_get_geometry(monitor, &area);
      const double px = *x / scale;
      const double py = *y / scale;
      if (px >= area.x && px < area.x + area.width && py >= area.y && py < area.y + area.height) {
        return monitor_value(monitor);
      }
    }
    return json::Value(nullptr);
  }
  // cursor_position
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return std::unexpected(std::string("no pointer device"));
  GdkScreen* screen = nullptr;
  int x = 0;
  int y = 0;
  // The pointer's position is in logical coordinates of its screen and is scaled by that screen's
  // root window; the scale is 1 when GDK gives no screen.
  gdk_device_get_position(pointer, &screen, &x, &y);
  const int scale =
      screen != nullptr ? gdk_window_get_scale_factor(gdk_screen_get_root_window(screen)) : 1;
  return position_value(static_cast<double>(x) * scale, static_cast<double>(y) * scale);
}

// get_all_windows and the display commands run without a target window. Every other command
// resolves its target first, so an unknown or closed window gives the closed-window error before
// anything is done.
Answer window_command(std::string_view command, const CommandCall& call, AppCore& app) {
  if (command == "get_all_windows") {
    json::Value labels = json::Value::array();
    for (const auto& window : app.windows) {
      if (window->open()) labels.push_back(window->label);
    }
    return labels;
  }
  if (command == "primary_monitor" || command == "available_monitors" ||
      command == "monitor_from_point" || command == "cursor_position") {
    return display_command(command, call);
  }
  auto window = target_window(app, call, command);
  if (!window) return std::unexpected(window.error());
  // gtk_window_close asks for the close as the user's close button does, so the window's delete
  // handling still runs.
  if (command == "close") {
    gtk_window_close((*window)->window);
    return json::Value(nullptr);
  }
  if (command == "show") {
    gtk_widget_show_all(GTK_WIDGET((*window)->window));
    gtk_window_present((*window)->window);
    return json::Value(nullptr);
  }
  if (command == "internal_toggle_maximize") {
    // Only a resizable window is toggled; a fixed-size one answers null and stays unchanged.
    if (gtk_window_get_resizable((*window)->window)) {
      if (gtk_window_is_maximized((*window)->window)) {
        gtk_window_unmaximize((*window)->window);
      } else {
        gtk_window_maximize((*window)->window);
      }
    }
    return json::Value(nullptr);
  }
  return window_getter(command, **window);
}

// get_all_webviews needs no target, and the other commands act on the target window's single web
// view.
Answer webview_command(std::string_view command, const CommandCall& call, AppCore& app) {
  if (command == "get_all_webviews") {
    json::Value webviews = json::Value::array();
    for (const auto& window : app.windows) {
      if (!window->open()) continue;
      json::Value webview = json::Value::object();
      // Each window holds exactly one web view, and the view carries the window's label, so both
      // fields hold the same text.
      webview["label"] = window->label;
      webview["windowLabel"] = window->label;
      webviews.push_back(webview);
    }
    return webviews;
  }
  auto window = target_window(app, call, command);
  if (!window) return std::unexpected(window.error());
  GtkWidget* view = GTK_WIDGET((*window)->view);
  // The view's allocation is in logical pixels and is multiplied by the view's scale factor, as
  // the window getters are.
  const int scale = gtk_widget_get_scale_factor(view);
  GtkAllocation allocation{};
  gtk_widget_get_allocation(view, &allocation);
  if (command == "webview_position")
    return int_position(allocation.x * scale, allocation.y * scale);
  if (command == "webview_size") {
    return size_value(allocation.width * scale, allocation.height * scale);
  }
  // Developer extras are switched on before the inspector is used. An inspector that is attached,
  // or that has its own web view, is closed; otherwise it is shown.
  if (command == "internal_toggle_devtools") {
    WebKitSettings* settings = webkit_web_view_get_settings((*window)->view);
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    WebKitWebInspector* inspector = webkit_web_view_get_inspector((*window)->view);
    if (webkit_web_inspector_is_attached(inspector) ||
        webkit_web_inspector_get_web_view(inspector) != nullptr) {
      webkit_web_inspector_close(inspector);
    } else {
      webkit_web_inspector_show(inspector);
    }
    return json::Value(nullptr);
  }
  // print: the system's print dialog for the page, as the browser prints it
  WebKitPrintOperation* operation = webkit_print_operation_new((*window)->view);
  webkit_print_operation_run_dialog(operation, (*window)->window);
  g_object_unref(operation);
  return json::Value(nullptr);
}

// The commands webview_plugin answers through webview_command; create_webview_window is rejected
// before this list is checked.
constexpr std::array<std::string_view, 5> WEBVIEW_COMMANDS{
    "get_all_webviews", "internal_toggle_devtools", "print", "webview_position", "webview_size"};

}  // namespace

// The handler returns true when it has answered the call and false for a command outside this
// plugin's set, leaving that call unanswered here. "create" is refused with the not-supported text
// carrying the call's full name.
Plugin window_plugin() {
  return {"window",
          [](const PluginCall& plugin_call, CommandCall& call, const ApplicationHandle& app) {
            const std::string_view command = plugin_call.command;
            if (command == "create") {
              call.responder.reject(not_supported_text(call.name));
              return true;
            }
            if (!is_window_command(command) && command != "get_all_windows" &&
                command != "primary_monitor" && command != "available_monitors" &&
                command != "monitor_from_point" && command != "cursor_position") {
              return false;
            }
            answer(call, window_command(command, call, *app.core()));
            return true;
          },
          {}};
}

Plugin webview_plugin() {
  return {"webview",
          [](const PluginCall& plugin_call, CommandCall& call, const ApplicationHandle& app) {
            const std::string_view command = plugin_call.command;
            if (command == "create_webview_window") {
              call.responder.reject(not_supported_text(call.name));
              return true;
            }
            bool known = false;
            // The loop does not stop at a match, but known stays true once any name has matched.
            for (auto name : WEBVIEW_COMMANDS) known = known || name == command;
            if (!known) return false;
            answer(call, webview_command(command, call, *app.core()));
            return true;
          },
          {}};
}

}  // namespace tolmi::platform::webview::detail
