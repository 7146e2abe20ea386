// The shell with the real WebKitGTK under Xvfb. Each test runs its scenario in a child
// process (the shell's loop ends the process), which prints PASS or its failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_harness.hpp"
#include "tolmi/embedded/wv_test_cross_frame.hpp"
#include "tolmi/embedded/wv_test_foreign_page.hpp"
#include "tolmi/embedded/wv_test_links.hpp"
#include "tolmi/embedded/wv_test_local_bridge.hpp"
#include "tolmi/embedded/wv_test_long_links.hpp"
#include "tolmi/embedded/wv_test_plain.hpp"
#include "tolmi/embedded/wv_test_remote_app.hpp"

namespace tolmi::platform::webview {
namespace {

using Json = nlohmann::json;
using testing::checks;

// The program's own commands as the tests' pages call them.
struct TestCommands {
  // Every call's name is recorded in order before dispatch, including names the handler does not
  // know.
  std::vector<std::string> names;
  Json echo_arguments;
  // Set by run_app once the set-up runs; the "emit-from-worker" call dereferences it, so no page
  // call may arrive earlier.
  std::shared_ptr<ApplicationHandle> app;

  CommandHandler handler() {
    // Captures `this`, so the TestCommands must outlive the shell; the tests keep theirs in a
    // static.
    return [this](CommandCall& call) {
      names.push_back(call.name);
      if (call.name == "echo") {
        if (const auto* value = std::get_if<platform::json::Value>(&call.arguments))
          echo_arguments = *value;
        // Answers with raw JSON text; the local test compares "echoText" with this exact string to
        // show that the key order z, a is kept.
        call.responder.resolve_json(R"({"z":1,"a":[true,null]})");
      } else if (call.name == "fail") {
        // A non-ASCII rejection text, checked to arrive unchanged as a string error.
        call.responder.reject("boom: ž");
      } else if (call.name == "bytes") {
        const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&call.arguments);
        checks().expect(bytes != nullptr && *bytes == std::vector<std::uint8_t>{1, 2, 255},
                        "bytes arrive as a byte body");
        // Answers with the byte count as a JSON number; the page sends 3 bytes, so the expected
        // answer is {"ok": 3}.
        call.responder.resolve_json(bytes != nullptr ? std::to_string(bytes->size()) : "0");
      } else if (call.name == "emit-from-worker") {
        // The handle is cloned so that the task can emit the event after this call has returned.
        ApplicationHandle handle = app_handle_clone(*app);
        spawn_async_task([handle] {
          checks().expect(static_cast<bool>(handle.emit_event("usb-change")), "emit_event");
        });
        call.responder.resolve_json("null");
      } else if (call.name == "sync") {
        call.responder.resolve_json("null");
      } else {
        // Returning false leaves the call unhandled, and the tests then expect "Command <name> not
        // found".
        return false;
      }
      return true;
    };
  }

  bool saw(const std::string& name) const {
    return std::find(names.begin(), names.end(), name) != names.end();
  }
};

// Runs the shell with `commands` and a set-up step that opens window "main" on the local page.
[[noreturn]] void run_app(config::ApplicationContext context, TestCommands& commands,
                          std::function<void(ApplicationHandle&, Window&)> started,
                          Plugin opener = init_url_opener_plugin(false)) {
  testing::TestApp test_app;
  test_app.commands = commands.handler();
  test_app.opener = std::move(opener);
  testing::run_main_window(std::move(context), std::move(test_app),
                           [&commands, started](ApplicationHandle& app, Window& window) {
                             // Stores the handle before `started` runs, so command calls made by
                             // the page can reach it.
                             commands.app = std::make_shared<ApplicationHandle>(app);
                             started(app, window);
                           });
}

// The URL opener with link interception, recording what it would open in `opened`.
Plugin recording_opener(std::vector<std::string>& opened) {
  // The recorder always reports success, so each address handed to the opener counts as opened.
  // The vector is captured by reference and must outlive the plugin.
  return init_url_opener_plugin(true, [&opened](const std::string& uri) {
    opened.push_back(uri);
    return std::expected<void, std::string>{};
  });
}

using testing::close_when_passed;

// Calls the native handler from inside the bridge's isolated world without the key and with
// a wrong one; `done` gets the two replies.
void call_without_key(const Window& window, std::function<void(std::string)> done) {
  // Runs in the bridge's isolated world and posts one envelope without a key and then the same
  // envelope with a key that was never issued; both replies are expected to be undefined.
  const char* body = R"(
    const handler = window.webkit.messageHandlers.tolmiBridge;
    const call = { origin: 'tolmi://tolmi.localhost', document: 'x', command: 'spy' };
    const a = await handler.postMessage({ envelope: JSON.stringify(call), args: '{}' });
    call.key = '0123456789abcdef0123456789abcdef';
    const b = await handler.postMessage({ envelope: JSON.stringify(call), args: '{}' });
    return String(a) + ',' + String(b);)";
  // Freed by the unique_ptr in the completion callback, on the error path as well as on success.
  auto* callback = new std::function<void(std::string)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      testing::view_of(window), body, -1, nullptr, "tolmi-bridge", nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(std::string)>> done(
            static_cast<std::function<void(std::string)>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(view), result, &error);
        // On failure `done` still gets a reply ("error: …"), so the scenario always goes on to its
        // checks.
        if (value == nullptr) {
          std::string text = error->message;
          g_error_free(error);
          (*done)("error: " + text);
          return;
        }
        char* text = jsc_value_to_string(value);
        std::string reply = text;
        g_free(text);
        g_object_unref(value);
        (*done)(reply);
      },
      callback);
}

class ShellApp : public ::testing::Test {};

TEST_F(ShellApp, LocalPageRoundTripsEventsAndDroppedCalls) {
  // EXPECT_EXIT runs the block in a child process whose exit code must be 0 and whose stderr must
  // match "PASS". The shell's loop never returns, so the lambdas' state is kept in statics.
  EXPECT_EXIT(
      {
        auto context = testing::test_context(
            testing::single_page_assets(embedded::wv_test_local_bridge()), "https://localhost:1");
        static TestCommands commands;
        run_app(std::move(context), commands, [](ApplicationHandle& app, Window& window) {
          testing::on_page_report(window, [app, window](const Json& r) {
            auto& c = checks();
            c.expect_json(r["echo"], {{"ok", {{"z", 1}, {"a", {true, nullptr}}}}}, "echo");
            // Compares against the exact text the "echo" handler resolved with, so a reordering of
            // keys fails here.
            c.expect_json(r["echoText"], R"({"z":1,"a":[true,null]})", "answer key order");
            c.expect_json(commands.echo_arguments, {{"text", "ž"}, {"n", 1}}, "echo arguments");
            // The page's `n` must arrive as an unsigned number, not just as an equal value of
            // another JSON kind.
            c.expect(commands.echo_arguments["n"].is_number_unsigned(), "number kinds kept");
            c.expect_json(r["fail"], {{"err", "boom: ž"}, {"type", "string"}}, "rejection");
            c.expect_json(r["unknown"], {{"err", "Command nothing not found"}, {"type", "string"}},
                          "unknown command");
            c.expect_json(r["tray"], {{"err", "plugin tray not found"}, {"type", "string"}},
                          "tray");
            // A command name built with a lone surrogate must still get a not-found answer rather
            // than no answer at all.
            c.expect_json(r["loneSurrogate"],
                          {{"err", "Command x\xEF\xBF\xBD not found"}, {"type", "string"}},
                          "a name with a lone surrogate is answered");
            c.expect_json(r["join"], {{"ok", "/a/b"}}, "path join");
            c.expect_json(r["bytes"], {{"ok", 3}}, "bytes answer");
            c.expect_json(r["mainWorldHandler"], "undefined", "no handler in the main world");
            c.expect_json(r["event"], {{"event", "usb-change"}, {"payload", nullptr}}, "event");
            c.expect_json(r["emit"], {{"ok", nullptr}}, "page emit");
            c.expect_json(r["ownEvent"], {{"b", {1, 2}}, {"a", "x"}}, "page event payload");
            c.expect_json(r["unlisten"], {{"ok", nullptr}}, "unlisten");
            // The page opens a second connection to the bridge, which must get no answer.
            c.expect_json(r["forgedAnswer"], "none", "a second connection is ignored");
            // The forged-key calls run only after the page has reported, and the window closes
            // only after their replies have been checked.
            call_without_key(window, [app](const std::string& replies) {
              checks().expect_json(replies, "undefined,undefined", "calls without the key");
              checks().expect(!commands.saw("spy"), "no forged call reached the handler");
              close_when_passed(app);
            });
          });
        });
      },
      ::testing::ExitedWithCode(0), "PASS");
}

TEST_F(ShellApp, RemotePageIsAdmittedAndNothingElseIs) {
  EXPECT_EXIT(
      {
        auto remote = testing::start_https_server(
            {{"/app.html", std::string(embedded::wv_test_remote_app_text())}});
        auto other = testing::start_https_server(
            {{"/frame.html", std::string(embedded::wv_test_cross_frame_text())},
             {"/foreign.html", std::string(embedded::wv_test_foreign_page_text())}});
        auto context = testing::test_context(testing::single_page_assets(embedded::wv_test_plain()),
                                             remote.origin());
        static TestCommands commands;
        static std::string other_origin = other.origin();
        static std::string app_url =
            remote.origin() + "/app.html?frame=" + other.origin() + "/frame.html";
        run_app(std::move(context), commands, [](ApplicationHandle& app, Window& window) {
          // Leaves the local page for the remote one; the first report therefore comes from
          // app.html.
          webkit_web_view_load_uri(testing::view_of(window), app_url.c_str());
          // Counts the reports: the first comes from the remote page and the second from the
          // foreign page loaded after it.
          static int step = 0;
          testing::on_page_report(window, [app, window](const Json& r) {
            auto& c = checks();
            if (step++ == 0) {
              c.expect_json(r["echo"], {{"ok", {{"z", 1}, {"a", {true, nullptr}}}}}, "remote echo");
              c.expect_json(r["name"], {{"ok", "TOLMI Dervinta"}}, "remote built-in command");
              c.expect_json(r["event"], "usb-change", "remote event");
              c.expect_json(r["fetchLocal"], "refused", "assets unreadable from remote pages");
              c.expect_json(r["frame"],
                            {{"api", "undefined"},
                             {"handler", "undefined"},
                             {"parentApi", "blocked"},
                             {"answered", false}},
                            "cross-origin frame");
              // Loading the foreign page yields the second report, which is checked below.
              const std::string foreign = other_origin + "/foreign.html";
              webkit_web_view_load_uri(testing::view_of(window), foreign.c_str());
              return;
            }
            const auto refused = [](const std::string& name) {
              // The shape of the answer to a refused call, for example "Command echo not allowed
              // by ACL".
              return Json{{"err", "Command " + name + " not allowed by ACL"}, {"type", "string"}};
            };
            c.expect_json(r["echo"], refused("echo"), "foreign own command");
            c.expect_json(r["listen"], refused("plugin:event|listen"), "foreign listen");
            c.expect_json(r["version"], refused("plugin:app|version"), "foreign built-in");
            c.expect(!commands.saw("spy"), "no forged call reached the handler");
            // Only the remote page's echo and emit-from-worker may have reached the handler; each
            // call from the foreign page is refused before dispatch.
            std::vector<std::string> expected{"echo", "emit-from-worker"};
            c.expect(commands.names == expected, "only the remote page's calls were handled");
            close_when_passed(app);
          });
        });
      },
      ::testing::ExitedWithCode(0), "PASS");
}

TEST_F(ShellApp, LinkInterceptionOpensNewWindowLinksWithTheOpener) {
  EXPECT_EXIT(
      {
        auto context = testing::test_context(testing::single_page_assets(embedded::wv_test_links()),
                                             "https://localhost:1");
        static TestCommands commands;
        static std::vector<std::string> opened;
        Plugin opener = recording_opener(opened);
        run_app(
            std::move(context), commands,
            [](ApplicationHandle& app, Window& window) {
              testing::on_page_report(window, [app](const Json& r) {
                auto& c = checks();
                c.expect_json(r,
                              {{"blank", true},
                               {"plain", false},
                               {"ctrl", true},
                               {"shift", true},
                               {"middle", false},
                               {"alt", false},
                               {"meta", false},
                               {"ftp", false},
                               {"mail", true},
                               {"image", true},
                               {"shadow", true},
                               {"cancelled", true},
                               {"stopped", "not seen"},
                               {"nohref", false}},
                              "clicks intercepted");
                // The order of `opened` follows the order in which the page clicks its links, so a
                // reordering also fails.
                c.expect(opened ==
                             std::vector<std::string>{
                                 "https://example.com/blank", "https://example.com/ctrl",
                                 "https://example.com/shift", "mailto:shop@example.com",
                                 "https://example.com/image", "https://example.com/shadow"},
                         "opened: " + Json(opened).dump());
                close_when_passed(app);
              });
            },
            std::move(opener));
      },
      ::testing::ExitedWithCode(0), "PASS");
}

// The links of long_links.html, top to bottom, 60 pixels apart, and the address the opener
// receives from a click on each (none for a dropped one).
struct LongLink {
  const char* id;
  // True when the click must reach the opener with `opened`; false when the link must be dropped.
  bool opens;
  std::string opened;
};
const std::vector<LongLink>& long_links() {
  static const std::vector<LongLink> links = {
      {"plain-long", false, ""},
      {"blank-long", false, ""},
      {"blank-over", false, ""},
      {"blank-limit", true, "mailto:" + std::string(OPENER_URL_LIMIT - 7, 'a')},
      {"plain", true, "mailto:shop@example.com"},
      {"blank", true, "mailto:shop@example.com?subject=Kasa"}};
  return links;
}

// Clicks each link in turn; waits for the opener after one that opens, and a second after one
// that is dropped; then calls `done`.
void click_long_links(const Window& window, const std::vector<std::string>* opened,
                      std::size_t index, std::function<void()> done) {
  // The recursion ends after the last link; each click is made only after the previous one has
  // settled.
  if (index == long_links().size()) {
    done();
    return;
  }
  const LongLink& link = long_links()[index];
  // The opener's count before the click, so a click that opens shows as the count growing past it.
  const std::size_t before = opened->size();
  // The links sit 60 pixels apart from y = 40: link 0 at (170, 40) and link 5 at (170, 340).
  testing::click(window, 170, 40 + 60 * static_cast<int>(index));
  const gint64 clicked_at = g_get_monotonic_time();
  testing::wait_until(
      [=, opens = link.opens] {
        // A dropped click has nothing to wait for, so the scenario waits 1,000,000 µs (one second)
        // for a late open that must not come.
        return opens ? opened->size() > before : g_get_monotonic_time() - clicked_at > 1'000'000;
      },
      [=] { click_long_links(window, opened, index + 1, done); },
      std::string("the click on ") + link.id);
}

// A mail address longer than any handler can be given is dropped on a real click, plain (the
// navigation policy decides) or to a new window (the link script decides, before it parses the
// address or calls anything); the page stays, and the addresses of the limit and below open.
TEST_F(ShellApp, OverLongMailLinksAreDroppedOnARealClick) {
  EXPECT_EXIT(
      {
        auto context = testing::test_context(
            testing::single_page_assets(embedded::wv_test_long_links()), "https://localhost:1");
        static TestCommands commands;
        static std::vector<std::string> opened;
        Plugin opener = recording_opener(opened);
        run_app(
            std::move(context), commands,
            [](ApplicationHandle& app, Window& window) {
              static std::string page_uri;
              testing::on_page_report(window, [app, window](const Json& r) {
                // The page reports twice: first "ready", which starts the clicks, and then the
                // result of report() once every link has been clicked.
                if (r.contains("ready")) {
                  // Saved so that the final report can show that no click navigated the page away.
                  page_uri = webkit_web_view_get_uri(testing::view_of(window));
                  click_long_links(window, &opened, 0, [window] {
                    webkit_web_view_evaluate_javascript(testing::view_of(window), "report()", -1,
                                                        nullptr, nullptr, nullptr, nullptr,
                                                        nullptr);
                  });
                  return;
                }
                auto& c = checks();
                Json clicks = Json::object();
                std::vector<std::string> expected;
                for (const auto& link : long_links()) {
                  const bool blank = std::string_view(link.id).starts_with("blank");
                  // Only "blank" links are cancelled by the page's link script, and only those
                  // that open post to the opener: "blank-limit" gives cancelled true and posted 1,
                  // "blank-over" cancelled true and posted 0, and "plain" cancelled false and
                  // posted 0.
                  clicks[link.id] = {{"cancelled", blank}, {"posted", link.opens && blank ? 1 : 0}};
                  if (link.opens) expected.push_back(link.opened);
                }
                c.expect_json(
                    r, {{"kept", "state"}, {"href", page_uri}, {"added", 0}, {"clicks", clicks}},
                    "the page stays and each click is seen");
                std::vector<std::string> sizes;
                // The failure message lists the sizes of the addresses rather than the addresses,
                // since one of them is OPENER_URL_LIMIT characters long.
                for (const auto& uri : opened) sizes.push_back(std::to_string(uri.size()));
                c.expect(opened == expected,
                         "opened addresses of " + Json(sizes).dump() + " bytes");
                close_when_passed(app);
              });
            },
            std::move(opener));
      },
      ::testing::ExitedWithCode(0), "PASS");
}

bool seen(const std::vector<WindowEvent>& events, WindowEventKind kind) {
  return std::any_of(events.begin(), events.end(),
                     [kind](const WindowEvent& e) { return e.kind == kind; });
}

TEST_F(ShellApp, WindowEventsReachTheHandlerAndTheLastCloseEndsTheRun) {
  EXPECT_EXIT(
      {
        auto context = testing::test_context(testing::single_page_assets(embedded::wv_test_plain()),
                                             "https://localhost:1");
        static TestCommands commands;
        static std::vector<WindowEvent> events;
        static std::optional<Window> main_window;
        run_app(std::move(context), commands, [](ApplicationHandle&, Window& window) {
          // As the program's set-up does it: maximise at once, then register.
          checks().expect(static_cast<bool>(window.maximize()), "maximize");
          // The handler only records events; the checks read the shared static list from the wait
          // callbacks.
          window.on_event([](const WindowEvent& event) { events.push_back(event); });
          main_window = window;
          testing::wait_until(
              [] {
                // Waits until the handler is registered and the window is maximised, so any event
                // from the start-up would already be in `events`.
                return !main_window->core()->handlers.empty() &&
                       main_window->is_maximized().value_or(false);
              },
              [] {
                checks().expect(events.empty(),
                                "the creation and the start-up maximise are not "
                                "reported (" +
                                    std::to_string(events.size()) + " events)");
                // Under Xvfb the window is expected to have a scale factor of exactly 1.0.
                checks().expect_json(main_window->scale_factor().value_or(0), 1.0, "scale factor");
                // Unmaximises through GTK directly, so the change comes from the window system and
                // not from the shell's API.
                gtk_window_unmaximize(main_window->core()->window);
                testing::wait_until(
                    [] {
                      return !main_window->is_maximized().value_or(true) &&
                             seen(events, WindowEventKind::resized);
                    },
                    [] {
                      // Cleared so that the next wait sees only events caused by this resize and
                      // move.
                      events.clear();
                      gtk_window_resize(main_window->core()->window, 700, 500);
                      gtk_window_move(main_window->core()->window, 120, 130);
                      testing::wait_until(
                          [] {
                            // Waits for the new inner size and for a resized event that carries
                            // the same 700 x 500, not just any resize.
                            auto size = main_window->inner_size();
                            return size && size->width == 700 && size->height == 500 &&
                                   seen(events, WindowEventKind::moved) &&
                                   std::any_of(events.begin(), events.end(),
                                               [](const WindowEvent& e) {
                                                 return e.kind == WindowEventKind::resized &&
                                                        e.size.width == 700 && e.size.height == 500;
                                               });
                          },
                          [] {
                            auto position = main_window->outer_position();
                            checks().expect(position && position->x == 120 && position->y == 130,
                                            "outer position after the move");
                            // The wait above required a moved event and `events` has not been
                            // cleared since, so `moved` always points at an element here.
                            const auto moved = std::find_if(
                                events.rbegin(), events.rend(), [](const WindowEvent& e) {
                                  return e.kind == WindowEventKind::moved;
                                });
                            checks().expect(position && moved->position.x == position->x &&
                                                moved->position.y == position->y,
                                            "the moved event carries the outer position");
                            // Cleared so that the close-requested check sees only events after
                            // this point.
                            events.clear();
                            // A second registration; the wait below shows that handlers.size()
                            // reaching 2 means the first handler is kept beside it.
                            main_window->on_event([](const WindowEvent& event) {
                              if (event.kind != WindowEventKind::destroyed) return;
                              checks().expect(seen(events, WindowEventKind::close_requested),
                                              "close requested before destroyed");
                              checks().expect(!main_window->inner_size(),
                                              "queries fail once destroyed");
                              // Prints PASS and returns on success; the close of the last window
                              // then ends the run with status 0.
                              checks()
                                  .report();  // then the last window's close ends the run with 0
                            });
                            testing::wait_until(
                                [] { return main_window->core()->handlers.size() == 2; },
                                [] {
                                  // Only once both handlers are in place, so the destroyed event
                                  // reaches the second handler's checks.
                                  checks().expect(static_cast<bool>(main_window->close()), "close");
                                },
                                "second registration");
                          },
                          "resized and moved events");
                    },
                    "unmaximised");
              },
              "maximised and registered");
        });
      },
      ::testing::ExitedWithCode(0), "PASS");
}

TEST_F(ShellApp, SetupErrorStopsTheProcess) {
  EXPECT_EXIT(
      {
        AppBuilder builder = shell_builder_default();
        set_setup_hook(builder, [](ApplicationHandle&) -> std::expected<void, ShellError> {
          // The hook's error must stop the process with status 101 and the exact message matched
          // below.
          return std::unexpected(ShellError{"the window cannot be built"});
        });
        build_and_run_app(std::move(builder),
                          testing::test_context(config::embedded_assets(), "https://localhost:1"));
      },
      ::testing::ExitedWithCode(101),
      "^Failed to setup app: error encountered during setup hook: the window cannot be built\n$");
}

}  // namespace
}  // namespace tolmi::platform::webview
