// The browser keys and buttons. WebKitGTK's view stops every key press it is given and sends
// it to the page; when the page leaves it unhandled (no preventDefault, no default action
// such as typing into a field), the view emits the same event again and this time lets it
// propagate, so a handler after the view's own sees the reload keys only when the page left
// them alone. WebKit takes every arrow key as handled, though, and never gives a mouse event
// back, so Alt+Left, Alt+Right and the back and forward buttons wait for the page script's
// verdict on their keydown or mouseup instead.
#include "platform/webview/browser_keys.hpp"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "platform/webview/app_core.hpp"
#include "tolmi/embedded/history_verdict_script.hpp"

namespace tolmi::platform::webview::detail {
namespace {

constexpr const char* VERDICT_WORLD = "tolmi-history-verdict";
constexpr const char* VERDICT_HANDLER = "tolmiHistoryVerdict";
constexpr const char* STATE_KEY = "tolmi-browser-keys";

constexpr guint HELD_MODIFIERS = GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK;

struct KeyBinding {
  guint keyval;     // lower case
  guint modifiers;  // exactly these of HELD_MODIFIERS
  BrowserAction action;
};

constexpr std::array<KeyBinding, 6> KEY_BINDINGS{{
    {GDK_KEY_F5, 0, BrowserAction::reload},
    {GDK_KEY_r, GDK_CONTROL_MASK, BrowserAction::reload},
    {GDK_KEY_F5, GDK_CONTROL_MASK, BrowserAction::reload_past_cache},
    {GDK_KEY_r, GDK_CONTROL_MASK | GDK_SHIFT_MASK, BrowserAction::reload_past_cache},
    {GDK_KEY_Left, GDK_MOD1_MASK, BrowserAction::go_back},
    {GDK_KEY_Right, GDK_MOD1_MASK, BrowserAction::go_forward},
}};

// The letter a keyval types, or 0 for a keyval that types no letter.
gunichar letter_of(guint keyval) {
  const gunichar c = gdk_keyval_to_unicode(keyval);
  return c != 0 && g_unichar_isalpha(c) ? c : 0;
}

bool is_latin_letter(guint keyval) {
  const gunichar letter = letter_of(keyval);
  return letter != 0 && g_unichar_get_script(letter) == G_UNICODE_SCRIPT_LATIN;
}

// What the pressed key gives at the first level of each group of the display's layout.
std::vector<guint> keyvals_per_group(GtkWidget* view, guint16 keycode) {
  GdkKeymap* keymap = gdk_keymap_get_for_display(gtk_widget_get_display(view));
  GdkKeymapKey* keys = nullptr;
  guint* keyvals = nullptr;
  gint count = 0;
  std::vector<guint> per_group;
  if (!gdk_keymap_get_entries_for_keycode(keymap, keycode, &keys, &keyvals, &count)) {
    return per_group;
  }
  for (gint i = 0; i < count; ++i) {
    if (keys[i].level != 0 || keys[i].group < 0) continue;
    const auto group = static_cast<std::size_t>(keys[i].group);
    if (per_group.size() <= group) per_group.resize(group + 1, 0);
    per_group[group] = keyvals[i];
  }
  g_free(keys);
  g_free(keyvals);
  return per_group;
}

// The action of a key press, matched by the keyval that stands for its key in every layout.
BrowserAction action_of(GtkWidget* view, const GdkEventKey* event) {
  const guint keyval =
      keyval_to_match(event->keyval, keyvals_per_group(view, event->hardware_keycode));
  return key_action(keyval, static_cast<GdkModifierType>(event->state));
}

bool goes_through_history(BrowserAction action) {
  return action == BrowserAction::go_back || action == BrowserAction::go_forward;
}

// The history key pressed and the history button released last, each until the page's
// verdict on its event arrives.
struct AwaitedVerdicts {
  BrowserAction key = BrowserAction::none;
  BrowserAction button = BrowserAction::none;
};

AwaitedVerdicts& awaited(gpointer view) {
  return *static_cast<AwaitedVerdicts*>(g_object_get_data(G_OBJECT(view), STATE_KEY));
}

void perform(WebKitWebView* view, BrowserAction action) {
  switch (action) {
    case BrowserAction::reload:
      webkit_web_view_reload(view);
      break;
    case BrowserAction::reload_past_cache:
      webkit_web_view_reload_bypass_cache(view);
      break;
    case BrowserAction::go_back:
      if (webkit_web_view_can_go_back(view)) webkit_web_view_go_back(view);
      break;
    case BrowserAction::go_forward:
      if (webkit_web_view_can_go_forward(view)) webkit_web_view_go_forward(view);
      break;
    case BrowserAction::none:
      break;
  }
}

// Before the view's own handler, which then hands the key to the page.
gboolean on_key(GtkWidget* view, GdkEventKey* event, gpointer) {
  const BrowserAction action = action_of(view, event);
  if (goes_through_history(action)) awaited(view).key = action;
  return FALSE;
}

// After the view's own handler: reached only by the keys the page left alone.
gboolean on_unhandled_key(GtkWidget* view, GdkEventKey* event, gpointer) {
  const BrowserAction action = action_of(view, event);
  if (action == BrowserAction::none || goes_through_history(action)) return FALSE;
  perform(WEBKIT_WEB_VIEW(view), action);
  return TRUE;
}

// Before the view's own handler, which then hands the release to the page.
gboolean on_button_release(GtkWidget* view, GdkEventButton* event, gpointer) {
  const BrowserAction action = button_action(event->button);
  if (action != BrowserAction::none) awaited(view).button = action;
  return FALSE;
}

void on_verdict(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer view) {
  JSCValue* verdict = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_object(verdict)) return;
  JSCValue* input = jsc_value_object_get_property(verdict, "input");
  JSCValue* cancelled = jsc_value_object_get_property(verdict, "cancelled");
  char* name = jsc_value_to_string(input);
  const bool left_alone = !jsc_value_to_boolean(cancelled);
  g_object_unref(input);
  g_object_unref(cancelled);
  AwaitedVerdicts& state = awaited(view);
  BrowserAction action = BrowserAction::none;
  if (g_strcmp0(name, "key") == 0) action = std::exchange(state.key, BrowserAction::none);
  if (g_strcmp0(name, "button") == 0) action = std::exchange(state.button, BrowserAction::none);
  g_free(name);
  if (left_alone) perform(WEBKIT_WEB_VIEW(view), action);
}

}  // namespace

guint keyval_to_match(guint pressed, std::span<const guint> per_group) {
  if (letter_of(pressed) == 0 || is_latin_letter(pressed)) return pressed;
  for (guint keyval : per_group) {
    if (is_latin_letter(keyval)) return keyval;
  }
  return pressed;
}

BrowserAction key_action(guint keyval, GdkModifierType state) {
  const guint key = gdk_keyval_to_lower(keyval);
  const guint held = state & HELD_MODIFIERS;
  for (const auto& binding : KEY_BINDINGS) {
    if (binding.keyval == key && binding.modifiers == held) return binding.action;
  }
  return BrowserAction::none;
}

BrowserAction button_action(guint button) {
  if (button == 8) return BrowserAction::go_back;
  if (button == 9) return BrowserAction::go_forward;
  return BrowserAction::none;
}

void add_browser_keys(WindowCore& window) {
  WebKitWebView* view = window.view;
  g_object_set_data_full(G_OBJECT(view), STATE_KEY, new AwaitedVerdicts{},
                         [](gpointer data) { delete static_cast<AwaitedVerdicts*>(data); });
  g_signal_connect(view, "key-press-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect_after(view, "key-press-event", G_CALLBACK(on_unhandled_key), nullptr);
  g_signal_connect(view, "button-release-event", G_CALLBACK(on_button_release), nullptr);

  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  webkit_user_content_manager_register_script_message_handler_in_world(content, VERDICT_HANDLER,
                                                                       VERDICT_WORLD);
  g_signal_connect_object(content,
                          (std::string("script-message-received::") + VERDICT_HANDLER).c_str(),
                          G_CALLBACK(on_verdict), view, GConnectFlags{});
  const std::string source(embedded::history_verdict_script_text());
  WebKitUserScript* script = webkit_user_script_new_for_world(
      source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, VERDICT_WORLD, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

}  // namespace tolmi::platform::webview::detail
