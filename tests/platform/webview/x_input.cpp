// Real keyboard and mouse input for the application tests, through the X server's XTest
// extension. Apart from the harness, since the X headers' macros clash with GoogleTest's.
#include "app_harness.hpp"

// After every other header: Xlib defines macros such as None, Bool and Status.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace tolmi::platform::webview::testing {
namespace {

Display* x_display_for(const webview::Window& window) {
  GtkWidget* view = GTK_WIDGET(view_of(window));
  GtkWidget* top = gtk_widget_get_toplevel(view);
  gtk_window_present(GTK_WINDOW(top));
  gtk_widget_grab_focus(view);
  GdkDisplay* display = gtk_widget_get_display(view);
  if (!GDK_IS_X11_DISPLAY(display)) checks().fail_now("the display is not an X11 display");
  return GDK_DISPLAY_XDISPLAY(display);
}

}  // namespace

void press_keys(const webview::Window& window, const std::vector<std::string>& keysyms) {
  Display* x = x_display_for(window);
  std::vector<KeyCode> codes;
  for (const auto& name : keysyms) {
    const KeySym keysym = XStringToKeysym(name.c_str());
    const KeyCode code = keysym == NoSymbol ? 0 : XKeysymToKeycode(x, keysym);
    if (code == 0) checks().fail_now("no key for the keysym " + name);
    codes.push_back(code);
  }
  for (KeyCode code : codes) XTestFakeKeyEvent(x, code, True, CurrentTime);
  for (auto code = codes.rbegin(); code != codes.rend(); ++code) {
    XTestFakeKeyEvent(x, *code, False, CurrentTime);
  }
  XFlush(x);
}

void click(const webview::Window& window, int x, int y, unsigned button) {
  Display* display = x_display_for(window);
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(view_of(window)));
  if (surface == nullptr) checks().fail_now("the web view has no window to click");
  GtkAllocation allocation;
  gtk_widget_get_allocation(GTK_WIDGET(view_of(window)), &allocation);
  int origin_x = 0;
  int origin_y = 0;
  gdk_window_get_origin(surface, &origin_x, &origin_y);
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(view_of(window)));
  // A widget without a window of its own is placed inside its parent's window.
  if (!gtk_widget_get_has_window(GTK_WIDGET(view_of(window)))) {
    origin_x += allocation.x;
    origin_y += allocation.y;
  }
  XTestFakeMotionEvent(display, -1, (origin_x + x) * scale, (origin_y + y) * scale, CurrentTime);
  XTestFakeButtonEvent(display, button, True, CurrentTime);
  XTestFakeButtonEvent(display, button, False, CurrentTime);
  XFlush(display);
}

}  // namespace tolmi::platform::webview::testing
