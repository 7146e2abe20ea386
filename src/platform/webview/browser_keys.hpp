#pragma once
// The browser's reload and history keys and the mouse's back and forward buttons, which
// WebKitGTK gives no page by itself: F5 and Ctrl+R reload, Ctrl+F5 and Ctrl+Shift+R reload
// past the cache, Alt+Left and the back button (8) go back, Alt+Right and the forward button
// (9) go forward. Each acts only when the page has not cancelled the event. The letter keys
// act whatever keyboard layout is active.
#include <gdk/gdk.h>

#include <span>

namespace tolmi::platform::webview::detail {

struct WindowCore;

enum class BrowserAction { none, reload, reload_past_cache, go_back, go_forward };

// The keyval a key press is matched by, so that the letter keys keep their bindings under a
// layout without Latin letters: `pressed` (what the active group gives) when it is a Latin
// letter or no letter at all (F5, an arrow, a digit); for a letter of another script, such
// as the Cyrillic "к" on the R key, the first Latin letter the same key gives in the layout's
// groups, `per_group` being the key's keyval at the first level of each group in group order
// (0 where a group has none); `pressed` when no group gives one. So Ctrl+R is the key that
// types "r" in the layout's first Latin group, and a Latin layout follows its own letters.
guint keyval_to_match(guint pressed, std::span<const guint> per_group);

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
