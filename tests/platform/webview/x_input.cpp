// Real keyboard and mouse input for the application tests, through the X server's XTest
// extension. Apart from the harness, since the X headers' macros clash with GoogleTest's.
#include "app_harness.hpp"
#include "x_pointer.hpp"

// After every other header: Xlib defines macros such as None, Bool and Status.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <cstring>

namespace tolmi::platform::webview::testing {
namespace {

// Raises the view's toplevel window and focuses the view so faked key events land in it, then
// returns GDK's own Xlib connection. The test fails at once if GDK is not using X11.
Display* x_display_for(const webview::Window& window) {
  GtkWidget* view = GTK_WIDGET(view_of(window));
  GtkWidget* top = gtk_widget_get_toplevel(view);
  gtk_window_present(GTK_WINDOW(top));
  gtk_widget_grab_focus(view);
  GdkDisplay* display = gtk_widget_get_display(view);
  if (!GDK_IS_X11_DISPLAY(display)) checks().fail_now("the display is not an X11 display");
  return GDK_DISPLAY_XDISPLAY(display);
}

// The key code of the key with the XKB name `name` ("AD04"), or 0.
KeyCode keycode_named(Display* x, const std::string& name) {
  // The map is fetched first and the key names added to it; the map is freed on every path once
  // fetched.
  XkbDescPtr keyboard = XkbGetMap(x, 0, XkbUseCoreKbd);
  if (keyboard == nullptr) return 0;
  KeyCode found = 0;
  if (XkbGetNames(x, XkbKeyNamesMask, keyboard) == Success && keyboard->names != nullptr &&
      name.size() <= XkbKeyNameLength) {
    for (int code = keyboard->min_key_code; code <= keyboard->max_key_code && found == 0; ++code) {
      if (std::strncmp(keyboard->names->keys[code].name, name.c_str(), XkbKeyNameLength) == 0) {
        found = static_cast<KeyCode>(code);
      }
    }
  }
  XkbFreeKeyboard(keyboard, 0, True);
  return found;
}

}  // namespace

// Runs `setxkbmap` from an argument vector (no shell), then locks `group` and checks both the
// group count and the locked group.
void use_keyboard_layout(const std::string& layouts, const std::string& variants, int group) {
  // This string is used only in failure messages.
  const std::string command = "setxkbmap -layout " + layouts + " -variant '" + variants + "'";
  std::vector<std::string> arguments = {"setxkbmap", "-layout", layouts, "-variant", variants};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  gchar* error_output = nullptr;
  gint status = 0;
  GError* error = nullptr;
  // stdout is discarded and stderr is captured. A spawn that cannot start fails here; a nonzero
  // exit fails at the wait-status check below.
  if (!g_spawn_sync(nullptr, argv.data(), nullptr,
                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL),
                    nullptr, nullptr, nullptr, &error_output, &status, &error)) {
    const std::string why = error->message;
    g_error_free(error);
    checks().fail_now(command + " cannot be run (package x11-xkb-utils): " + why);
  }
  const std::string complaint = error_output != nullptr ? error_output : "";
  g_free(error_output);
  if (!g_spawn_check_wait_status(status, nullptr)) checks().fail_now(command + ": " + complaint);

  // A separate display connection, used only to lock and read back the group and closed before the
  // checks.
  Display* x = XOpenDisplay(nullptr);
  if (x == nullptr) checks().fail_now("the display cannot be opened to lock the layout's group");
  XkbDescPtr keyboard = XkbGetMap(x, 0, XkbUseCoreKbd);
  int groups = 0;
  if (keyboard != nullptr && XkbGetControls(x, XkbAllControlsMask, keyboard) == Success) {
    groups = keyboard->ctrls->num_groups;
  }
  if (keyboard != nullptr) XkbFreeKeyboard(keyboard, 0, True);
  XkbLockGroup(x, XkbUseCoreKbd, group);
  XkbStateRec state;
  const bool read = XkbGetState(x, XkbUseCoreKbd, &state) == Success;
  XCloseDisplay(x);
  // One group per comma-separated layout: "us,ru" gives 2.
  const int expected_groups = 1 + static_cast<int>(std::count(layouts.begin(), layouts.end(), ','));
  if (groups != expected_groups) {
    checks().fail_now(command + " gave " + std::to_string(groups) + " groups, not " +
                      std::to_string(expected_groups));
  }
  if (!read || state.locked_group != group) {
    checks().fail_now("group " + std::to_string(group) + " of " + layouts + " is not locked");
  }
}

// Every name is resolved before any key is pressed, so an unknown name fails with no keys left
// down. "<AD04>" is looked up by its XKB key name; anything else is taken as a keysym name such as
// "Return".
void press_keys(const webview::Window& window, const std::vector<std::string>& keys) {
  Display* x = x_display_for(window);
  std::vector<KeyCode> codes;
  for (const auto& name : keys) {
    KeyCode code = 0;
    if (name.size() > 2 && name.front() == '<' && name.back() == '>') {
      code = keycode_named(x, name.substr(1, name.size() - 2));
    } else {
      const KeySym keysym = XStringToKeysym(name.c_str());
      code = keysym == NoSymbol ? 0 : XKeysymToKeycode(x, keysym);
    }
    if (code == 0) checks().fail_now("no key for " + name);
    codes.push_back(code);
  }
  // Presses in order and releases in reverse, so a chord like Control, Shift, a ends with the
  // modifiers released last.
  for (KeyCode code : codes) XTestFakeKeyEvent(x, code, True, CurrentTime);
  for (auto code = codes.rbegin(); code != codes.rend(); ++code) {
    XTestFakeKeyEvent(x, *code, False, CurrentTime);
  }
  // Flushes so the events reach the server before this returns.
  XFlush(x);
}

void click(const webview::Window& window, int x, int y, unsigned button) {
  // Called only to raise and focus the window; the returned display is not needed.
  x_display_for(window);
  if (!tolmi::testing::x_pointer_to(GTK_WIDGET(view_of(window)), x, y, button)) {
    checks().fail_now("the web view has no window to click");
  }
}

}  // namespace tolmi::platform::webview::testing
