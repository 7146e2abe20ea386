#include "x_pointer.hpp"

// After every other header: Xlib defines macros.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace tolmi::testing {

bool x_pointer_to(GtkWidget* view, int x, int y, unsigned button) {
  GdkDisplay* gdk_display = gtk_widget_get_display(view);
  GdkWindow* surface = gtk_widget_get_window(view);
  if (!GDK_IS_X11_DISPLAY(gdk_display) || surface == nullptr) return false;
  ::Display* display = GDK_DISPLAY_XDISPLAY(gdk_display);
  int origin_x = 0;
  int origin_y = 0;
  gdk_window_get_origin(surface, &origin_x, &origin_y);
  // A widget without a window of its own is placed inside its parent's window.
  if (!gtk_widget_get_has_window(view)) {
    GtkAllocation allocation;
    gtk_widget_get_allocation(view, &allocation);
    origin_x += allocation.x;
    origin_y += allocation.y;
  }
  const int scale = gtk_widget_get_scale_factor(view);
  XTestFakeMotionEvent(display, -1, (origin_x + x) * scale, (origin_y + y) * scale, CurrentTime);
  if (button != 0) {
    XTestFakeButtonEvent(display, button, True, CurrentTime);
    XTestFakeButtonEvent(display, button, False, CurrentTime);
  }
  XFlush(display);
  return true;
}

}  // namespace tolmi::testing
