#pragma once
#include <gtk/gtk.h>

namespace tolmi::bench {

// Moves the pointer to (x, y) of `view`, in its pixels, and with `click` presses and releases
// the primary button there. False when the view is not shown on an X display.
bool x_pointer_to(GtkWidget* view, int x, int y, bool click);

}  // namespace tolmi::bench
