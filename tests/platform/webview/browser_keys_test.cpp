// The browser keys and buttons in the real window under Xvfb, given as real key and button
// events through XTest: reload, reload past the cache, back and forward (also away from
// WebKit's document for a refused certificate), and a page that keeps a key or a button for
// itself; and the letter keys under layouts without Latin letters or with the letters
// elsewhere. Each case runs in a child process, which prints PASS or its failures.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "app_harness.hpp"
#include "tolmi/embedded/wv_keys_plain.hpp"
#include "tolmi/embedded/wv_test_keys_page.hpp"

namespace tolmi::platform::webview {
namespace {

using Json = nlohmann::json;
using testing::checks;

enum class Outcome {
  reloaded,             // a new document at the same address; the script revalidated
  reloaded_past_cache,  // a new document at the same address; the script fetched anew
  went_back,            // the first page again
  went_forward,         // the second page again
  kept,                 // the same document, no load started
  typed,                // kept, and the text field holds "r"
};

// The keyboard layouts (setxkbmap's -layout and -variant) and the locked group, 0 the first.
struct Layout {
  const char* layouts = "us";
  const char* variants = "";
  int group = 0;
};

struct Case {
  const char* name = "";
  Layout layout = {};
  const char* query = "";  // the pages' query: what they cancel, or a focused text field
  bool on_first = false;   // given on the first page, with the second ahead; else on the second
  bool certificate_page = false;  // the second page is WebKit's document for a refused certificate
  std::vector<std::vector<std::string>> chords = {};  // key chords, pressed one after the other
  unsigned button = 0;                                // a mouse button instead, when not 0
  Outcome outcome = Outcome::kept;
  const char* gives = "";  // when set, the keyval the view is given for the last key pressed
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

// The requests for the pages' script, which is served to be kept for a day.
struct ScriptRequest {
  std::string cache_control;
  std::string if_none_match;
};
std::vector<ScriptRequest> script_requests;

void serve_script(SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer) {
  SoupMessageHeaders* request = soup_server_message_get_request_headers(message);
  auto header = [request](const char* name) {
    const char* value = soup_message_headers_get_one(request, name);
    return std::string(value != nullptr ? value : "");
  };
  script_requests.push_back({header("Cache-Control"), header("If-None-Match")});
  SoupMessageHeaders* response = soup_server_message_get_response_headers(message);
  soup_message_headers_append(response, "Cache-Control", "max-age=86400");
  soup_message_headers_append(response, "ETag", "\"v1\"");
  if (script_requests.back().if_none_match == "\"v1\"") {
    soup_server_message_set_status(message, 304, nullptr);
    return;
  }
  static const std::string script = "window.scriptLoaded = true;";
  soup_server_message_set_status(message, 200, nullptr);
  soup_server_message_set_response(message, "text/javascript", SOUP_MEMORY_COPY, script.data(),
                                   script.size());
}

// The page's state; WebKit's own documents (at "about:blank") and a document whose script has
// not run yet give their address and history alone.
constexpr const char* STATE_SCRIPT =
    "typeof __state === 'function' ? __state()"
    " : JSON.stringify({href: location.href, history: history.length})";

// Evaluates the page's state every 100 ms until `accept` takes it, then calls `then` with it.
void await_state(const Window& window, std::function<bool(const Json&)> accept,
                 std::function<void(const Json&)> then, const std::string& what) {
  struct Poll {
    WebKitWebView* view;
    std::function<bool(const Json&)> accept;
    Json state;
    bool done = false;
    bool asking = false;
  };
  auto poll = std::make_shared<Poll>(Poll{testing::view_of(window), std::move(accept), {}});
  testing::wait_until(
      [poll] {
        if (poll->done) return true;
        if (poll->asking) return false;
        poll->asking = true;
        webkit_web_view_evaluate_javascript(
            poll->view, STATE_SCRIPT, -1, nullptr, nullptr, nullptr,
            [](GObject* view, GAsyncResult* result, gpointer data) {
              std::unique_ptr<std::shared_ptr<Poll>> poll(
                  static_cast<std::shared_ptr<Poll>*>(data));
              (*poll)->asking = false;
              JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view),
                                                                           result, nullptr);
              if (value == nullptr) return;
              char* text = jsc_value_to_string(value);
              Json state = Json::parse(text != nullptr ? text : "", nullptr, false);
              g_free(text);
              g_object_unref(value);
              if (state.is_object() && (*poll)->accept(state)) {
                (*poll)->state = std::move(state);
                (*poll)->done = true;
              }
            },
            new std::shared_ptr<Poll>(poll));
        return false;
      },
      [poll, then = std::move(then)] { then(poll->state); }, what);
}

// A test page whose script has run, or WebKit's own document.
bool complete(const Json& state) {
  return state.contains("doc") || state["href"] == "about:blank";
}

std::function<bool(const Json&)> at(const std::string& href) {
  return [href](const Json& state) { return complete(state) && state["href"] == href; };
}

int loads_started = 0;

void count_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_STARTED) ++loads_started;
}

// The keyval of the last key pressed in the view that is not a modifier.
std::string last_keyval;

gboolean note_key(GtkWidget*, GdkEventKey* event, gpointer) {
  if (!event->is_modifier) last_keyval = gdk_keyval_name(event->keyval);
  return FALSE;
}

class BrowserKeys : public ::testing::TestWithParam<Case> {};

// Gives the case's input on its page and checks what became of the page.
void give_input(const Case& c, const ApplicationHandle& app, const Window& window,
                const std::string& first, const std::string& second, const Json& before) {
  const std::size_t requests = script_requests.size();
  const int loads = loads_started;
  for (const auto& chord : c.chords) testing::press_keys(window, chord);
  if (c.button != 0) testing::click(window, 100, 100, c.button);
  auto pass = [c, app] {
    if (*c.gives != '\0') {
      checks().expect(last_keyval == c.gives, "the key gave " + last_keyval + ", not " + c.gives);
    }
    testing::close_when_passed(app);
  };
  switch (c.outcome) {
    case Outcome::reloaded:
    case Outcome::reloaded_past_cache:
      await_state(
          window,
          [before](const Json& state) { return complete(state) && state["doc"] != before["doc"]; },
          [c, before, requests, pass](const Json& state) {
            auto& check = checks();
            check.expect_json(state["href"], before["href"], "the same address");
            check.expect_json(state["history"], before["history"], "no new history entry");
            if (script_requests.size() != requests + 1) {
              check.fail_now("the script was asked for " +
                             std::to_string(script_requests.size() - requests) + " times");
            }
            const auto& request = script_requests.back();
            if (c.outcome == Outcome::reloaded) {
              check.expect(request.if_none_match == "\"v1\"" && request.cache_control != "no-cache",
                           "the reload revalidates the kept script: Cache-Control '" +
                               request.cache_control + "', If-None-Match '" +
                               request.if_none_match + "'");
            } else {
              check.expect(request.if_none_match.empty() && request.cache_control == "no-cache",
                           "the reload past the cache asks for the script anew: Cache-Control '" +
                               request.cache_control + "', If-None-Match '" +
                               request.if_none_match + "'");
            }
            pass();
          },
          "the reloaded document");
      return;
    case Outcome::went_back:
    case Outcome::went_forward: {
      const std::string target = c.outcome == Outcome::went_back ? first : second;
      await_state(
          window, at(target),
          [before, pass](const Json& state) {
            checks().expect_json(state["history"], before["history"], "the same history");
            pass();
          },
          "the page " + target);
      return;
    }
    case Outcome::kept:
    case Outcome::typed: {
      const std::size_t seen = before["seen"].size();
      // The page has had the event; WebKit's answer and the page's verdict on it come in
      // milliseconds, so a second later a load would have started.
      await_state(
          window,
          [before, seen](const Json& state) {
            return complete(state) &&
                   (state["doc"] != before["doc"] || state["seen"].size() > seen);
          },
          [c, window, before, loads, pass](const Json&) {
            const gint64 since = g_get_monotonic_time();
            testing::wait_until(
                [since] { return g_get_monotonic_time() - since > 1'000'000; },
                [c, window, before, loads, pass] {
                  await_state(
                      window, complete,
                      [c, before, loads, pass](const Json& state) {
                        auto& check = checks();
                        check.expect_json(state["doc"], before["doc"], "the same document");
                        check.expect(loads_started == loads, "no load started");
                        check.expect_json(state["field"], c.outcome == Outcome::typed ? "r" : "",
                                          "the text field");
                        pass();
                      },
                      "the page a second later");
                },
                "a second");
          },
          "the page seeing the event");
      return;
    }
  }
}

TEST_P(BrowserKeys, Case) {
  const Case c = GetParam();
  EXPECT_EXIT(
      {
        testing::use_keyboard_layout(c.layout.layouts, c.layout.variants, c.layout.group);
        auto server = testing::start_https_server(
            {{"/first.html", std::string(embedded::wv_test_keys_page_text())},
             {"/second.html", std::string(embedded::wv_test_keys_page_text())}});
        soup_server_add_handler(server.server, "/sub.js", serve_script, nullptr, nullptr);
        const std::string query = std::string(c.query).empty() ? "" : "?" + std::string(c.query);
        const std::string first = server.origin() + "/first.html" + query;
        // The test certificate is trusted for "localhost" only.
        const std::string second =
            c.certificate_page ? "https://127.0.0.1:" + std::to_string(server.port) + "/second.html"
                               : server.origin() + "/second.html" + query;
        testing::TestApp app;
        app.watchdog_seconds = 120;
        testing::run_main_window(
            testing::test_context(testing::single_page_assets(embedded::wv_keys_plain()),
                                  server.origin()),
            std::move(app), [c, first, second](ApplicationHandle& app, Window& window) {
              WebKitWebView* view = testing::view_of(window);
              g_signal_connect(view, "load-changed", G_CALLBACK(count_load), nullptr);
              g_signal_connect(view, "key-press-event", G_CALLBACK(note_key), nullptr);
              webkit_web_view_load_uri(view, first.c_str());
              await_state(
                  window, at(first),
                  [c, app, window, view, first, second](const Json&) {
                    webkit_web_view_load_uri(view, second.c_str());
                    await_state(
                        window, at(c.certificate_page ? "about:blank" : second),
                        [c, app, window, view, first, second](const Json& state) {
                          auto ready = [c, app, window, first, second](const Json& state) {
                            // Input goes to the window the window manager has made active.
                            GtkWindow* top = GTK_WINDOW(
                                gtk_widget_get_toplevel(GTK_WIDGET(testing::view_of(window))));
                            gtk_window_present(top);
                            testing::wait_until([top] { return gtk_window_is_active(top) != 0; },
                                                [c, app, window, first, second, state] {
                                                  give_input(c, app, window, first, second, state);
                                                },
                                                "the active window");
                          };
                          if (!c.on_first) {
                            ready(state);
                            return;
                          }
                          webkit_web_view_go_back(view);
                          await_state(window, at(first), ready, "the first page again");
                        },
                        "the second page");
                  },
                  "the first page");
            });
      },
      ::testing::ExitedWithCode(0), "PASS");
}

INSTANTIATE_TEST_SUITE_P(
    Window, BrowserKeys,
    ::testing::Values(
        Case{.name = "F5Reloads", .chords = {{"F5"}}, .outcome = Outcome::reloaded},
        Case{.name = "CtrlRReloads", .chords = {{"Control_L", "r"}}, .outcome = Outcome::reloaded},
        Case{.name = "CtrlRReloadsWithCapsLockOn",
             .chords = {{"Caps_Lock"}, {"Control_L", "r"}, {"Caps_Lock"}},
             .outcome = Outcome::reloaded},
        Case{.name = "CtrlShiftRReloadsPastTheCache",
             .chords = {{"Control_L", "Shift_L", "r"}},
             .outcome = Outcome::reloaded_past_cache},
        Case{.name = "CtrlF5ReloadsPastTheCache",
             .chords = {{"Control_L", "F5"}},
             .outcome = Outcome::reloaded_past_cache},
        Case{.name = "AltLeftGoesBack",
             .chords = {{"Alt_L", "Left"}},
             .outcome = Outcome::went_back},
        Case{.name = "AltRightGoesForward",
             .on_first = true,
             .chords = {{"Alt_L", "Right"}},
             .outcome = Outcome::went_forward},
        Case{.name = "BackButtonGoesBack", .button = 8, .outcome = Outcome::went_back},
        Case{.name = "ForwardButtonGoesForward",
             .on_first = true,
             .button = 9,
             .outcome = Outcome::went_forward},
        Case{.name = "AltLeftLeavesTheCertificatePage",
             .certificate_page = true,
             .chords = {{"Alt_L", "Left"}},
             .outcome = Outcome::went_back},
        Case{.name = "ACancelledF5KeepsTheDocument",
             .query = "cancel=keydown",
             .chords = {{"F5"}},
             .outcome = Outcome::kept},
        Case{.name = "ACancelledAltLeftKeepsTheDocument",
             .query = "cancel=keydown",
             .chords = {{"Alt_L", "Left"}},
             .outcome = Outcome::kept},
        Case{.name = "ACancelledBackButtonKeepsTheDocument",
             .query = "cancel=mouseup",
             .button = 8,
             .outcome = Outcome::kept},
        Case{.name = "RInATextFieldIsTyped",
             .query = "field",
             .chords = {{"r"}},
             .outcome = Outcome::typed},
        Case{.name = "F5InATextFieldReloads",
             .query = "field",
             .chords = {{"F5"}},
             .outcome = Outcome::reloaded},
        // The key where QWERTY has R (<AD04>) types "к" in the Russian layout and "p" in
        // Dvorak, whose "r" is where QWERTY has O (<AD09>).
        Case{.name = "CtrlRReloadsWithTheRussianGroupLocked",
             .layout = {.layouts = "us,ru", .group = 1},
             .chords = {{"Control_L", "<AD04>"}},
             .outcome = Outcome::reloaded,
             .gives = "Cyrillic_ka"},
        Case{.name = "CtrlShiftRReloadsPastTheCacheWithTheRussianGroupLocked",
             .layout = {.layouts = "us,ru", .group = 1},
             .chords = {{"Control_L", "Shift_L", "<AD04>"}},
             .outcome = Outcome::reloaded_past_cache,
             .gives = "Cyrillic_KA"},
        Case{.name = "CtrlRReloadsWhenTheLatinGroupIsNotTheFirst",
             .layout = {.layouts = "ru,us"},
             .chords = {{"Control_L", "<AD04>"}},
             .outcome = Outcome::reloaded,
             .gives = "Cyrillic_ka"},
        Case{.name = "CtrlRInDvorakIsTheKeyThatTypesR",
             .layout = {.variants = "dvorak"},
             .chords = {{"Control_L", "<AD09>"}},
             .outcome = Outcome::reloaded,
             .gives = "r"},
        Case{.name = "CtrlOnTheQwertyRKeyInDvorakKeepsTheDocument",
             .layout = {.variants = "dvorak"},
             .chords = {{"Control_L", "<AD04>"}},
             .outcome = Outcome::kept,
             .gives = "p"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolmi::platform::webview
