#pragma once
// The browser's reload and history keys and the mouse's back and forward buttons, which
// WebKitGTK gives no page by itself: F5 and Ctrl+R reload, Ctrl+F5 and Ctrl+Shift+R reload
// past the cache, Alt+Left and the back button (8) go back, Alt+Right and the forward button
// (9) go forward. Each acts only when the page has not cancelled the event.
#include <gdk/gdk.h>

namespace tolmi::platform::webview::detail {

struct WindowCore;

enum class BrowserAction { none, reload, reload_past_cache, go_back, go_forward };

// What a key press does that the page has not cancelled, by its keyval (either case, so that
// Caps Lock changes nothing) and the Control, Shift and Alt modifiers held; other modifier
// bits (Caps Lock, Num Lock) are ignored.
BrowserAction key_action(guint keyval, GdkModifierType state);

// What a release of mouse button `button` (GDK's numbering) does when the page has not
// cancelled its mouseup.
BrowserAction button_action(guint button);

// Connects the keys and buttons to the window's view, with the page script that tells
// whether a page cancelled a history key or button.
void add_browser_keys(WindowCore& window);

}  // namespace tolmi::platform::webview::detail
