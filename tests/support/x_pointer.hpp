#pragma once
// Real pointer input through the X server (XTest), as a mouse gives it, for the window tests
// and the benchmarks. Apart from their other code, since the X headers' macros (None, Bool,
// Status) clash with others.
#include <gtk/gtk.h>

namespace tolmi::testing {

// Moves the pointer to (x, y) of `view`, in its pixels, and, unless `button` is 0, presses
// and releases that button there (1 the primary button, 8 and 9 the mouse's back and forward
// buttons). False when the view is not shown on an X display.
bool x_pointer_to(GtkWidget* view, int x, int y, unsigned button);

}  // namespace tolmi::testing
