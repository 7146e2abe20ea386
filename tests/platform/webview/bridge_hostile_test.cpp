// The page bridge against hostile and unusual pages, in the real WebKitGTK window under Xvfb:
// calls whose bodies are malformed or large, or whose names are long, from an admitted and a
// refused origin, texts with a NUL posted straight to the native handler, texts with a lone
// surrogate posted on the page API's own port, and a page that rewrites itself with
// document.open/write/close. Each scenario runs in a child process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_harness.hpp"
#include "platform/webview/bridge_message.hpp"
#include "tolmi/embedded/wv_bridge_plain.hpp"
#include "tolmi/embedded/wv_test_bodies.hpp"
#include "tolmi/embedded/wv_test_document_open.hpp"
#include "tolmi/embedded/wv_test_long_names.hpp"
#include "tolmi/embedded/wv_test_posted_texts.hpp"

namespace tolmi::platform::webview {
namespace {

using Json = nlohmann::json;
using testing::checks;

// Computes 32-bit FNV-1a: start from the offset basis, then for each byte XOR it in and multiply
// by the prime, with the product wrapping modulo 2^32 because the type is unsigned. An empty
// vector returns the basis 0x811c9dc5 unchanged, which is what the empty-body check expects. The
// bytes command answers with size and hash, so a 16 MiB body is checked without being sent back to
// the page.
std::uint32_t fnv1a(const std::vector<std::uint8_t>& bytes) {
  std::uint32_t hash = 0x811c9dc5;
  for (std::uint8_t byte : bytes) hash = (hash ^ byte) * 0x01000193;
  return hash;
}

// The program's own commands as these pages call them; every call is recorded.
struct Commands {
  // Every name the handler is given, in arrival order, including names it does not handle; tests
  // clear it before loading the foreign page, so an empty list afterwards means no refused call
  // got this far.
  std::vector<std::string> names;
  // Arguments of each echo call, in order; a byte body is recorded as the string "bytes" so a
  // wrong body kind still shows up here.
  std::vector<Json> echoed;
  // Set only in run_app's started callback; emit-from-worker dereferences it, so that command must
  // not arrive before the window has started.
  std::shared_ptr<ApplicationHandle> app;

  // The returned lambda captures this, so the Commands object must outlive the app; each test
  // declares it static for that reason. It returns true for the three names it handles and false
  // for any other name, leaving that call to the bridge.
  CommandHandler handler() {
    return [this](CommandCall& call) {
      names.push_back(call.name);
      if (call.name == "echo") {
        // The arguments are a variant holding either parsed JSON or a decoded byte body; each
        // command checks which one it was given.
        const auto* value = std::get_if<platform::json::Value>(&call.arguments);
        echoed.push_back(value != nullptr ? *value : Json("bytes"));
        call.responder.resolve_json("\"echoed\"");
      } else if (call.name == "bytes") {
        const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&call.arguments);
        if (bytes == nullptr) {
          call.responder.reject("not a byte body");
        } else {
          call.responder.resolve_json(
              Json{{"size", bytes->size()}, {"hash", fnv1a(*bytes)}}.dump());
        }
      } else if (call.name == "emit-from-worker") {
        // The handle is cloned so the spawned task owns its own copy and can emit from another
        // thread after this call has returned; its result is checked through checks().
        ApplicationHandle handle = app_handle_clone(*app);
        spawn_async_task([handle] {
          checks().expect(static_cast<bool>(handle.emit_event("usb-change")), "emit_event");
        });
        // The call resolves straight away, before the task has emitted, so the page has to wait
        // for the event itself rather than for this answer.
        call.responder.resolve_json("null");
      } else {
        return false;
      }
      return true;
    };
  }
};

// Never returns: the main window runs until the test closes or fails it, and the process exits
// with the result, which is why every test wraps it in EXPECT_EXIT. The optional plugin lets a
// test install its own URL opener.
[[noreturn]] void run_app(config::ApplicationContext context, Commands& commands,
                          std::function<void(ApplicationHandle&, Window&)> started,
                          std::optional<Plugin> opener = std::nullopt) {
  testing::TestApp test_app;
  test_app.commands = commands.handler();
  test_app.opener = std::move(opener);
  // The bodies scenario copies several 16 MiB bodies: on a loaded machine it took 75 s.
  test_app.watchdog_seconds = 200;
  testing::run_main_window(std::move(context), std::move(test_app),
                           [&commands, started](ApplicationHandle& app, Window& window) {
                             // The started callback's handle is copied into shared ownership here
                             // so the command handler can clone it later, from any call.
                             commands.app = std::make_shared<ApplicationHandle>(app);
                             started(app, window);
                           });
}

using testing::close_when_passed;

// The form the page reports for a promise rejected with a string error.
Json rejected(const std::string& text) {
  return {{"err", text}, {"type", "string"}};
}

class BridgeHostile : public ::testing::Test {};

// The same page is served from two servers: the context admits only the first origin. The first
// report checks the admitted calls, then the foreign copy is loaded and its report must show only
// refusals.
TEST_F(BridgeHostile, RefusedCallsAreAnsweredBeforeTheirBodiesAreRead) {
  EXPECT_EXIT(
      {
        auto remote = testing::start_https_server(
            {{"/bodies.html", std::string(embedded::wv_test_bodies_text())}});
        auto other = testing::start_https_server(
            {{"/bodies.html", std::string(embedded::wv_test_bodies_text())}});
        auto context = testing::test_context(
            testing::single_page_assets(embedded::wv_bridge_plain()), remote.origin());
        static Commands commands;
        static std::string remote_url = remote.origin() + "/bodies.html";
        static std::string foreign_url = other.origin() + "/bodies.html";
        run_app(std::move(context), commands, [](ApplicationHandle& app, Window& window) {
          webkit_web_view_load_uri(testing::view_of(window), remote_url.c_str());
          // Static so the count survives between reports; the report lambda captures only app and
          // window, so the step cannot live in its captures.
          static int step = 0;
          testing::on_page_report(window, [app, window](const Json& r) {
            auto& c = checks();
            // 16 × 1024 × 1024 = 16,777,216 bytes.
            constexpr std::size_t LARGE = 16 * 1024 * 1024;
            if (step++ == 0) {
              // Admitted: the bodies reach the command as they always have.
              const std::string parse_error = platform::json::parse(R"({"s":"\ud800"})").error();
              c.expect_json(r["malformed"],
                            rejected("invalid arguments for command echo: " + parse_error),
                            "malformed arguments from the remote page");
              c.expect_json(
                  r["malformedBuiltIn"],
                  rejected("invalid arguments for command plugin:app|name: " + parse_error),
                  "malformed built-in arguments from the remote page");
              // The page computes its own hash of the body it sent and reports it as largeHash, so
              // this compares both ends of the transfer.
              c.expect_json(r["large"], {{"ok", {{"size", LARGE}, {"hash", r["largeHash"]}}}},
                            "a large byte body arrives whole");
              c.expect_json(r["largeText"], {{"ok", "echoed"}}, "large arguments answered");
              // Exactly one echo is recorded, because the malformed echo was refused before it
              // reached the handler.
              c.expect(commands.echoed.size() == 1 &&
                           commands.echoed[0]["text"].get<std::string>().size() == LARGE,
                       "large arguments arrive whole");
              // Zero bytes leave the hash at the FNV offset basis.
              c.expect_json(r["empty"], {{"ok", {{"size", 0}, {"hash", 0x811c9dc5u}}}},
                            "an empty byte body");
              // Five bytes and the page's hash show that only the view's window of its buffer was
              // sent, not the whole underlying buffer.
              c.expect_json(r["view"], {{"ok", {{"size", 5}, {"hash", r["viewHash"]}}}},
                            "a view's bytes only");
              c.expect_json(r["buffer"], {{"ok", {{"size", 2}, {"hash", fnv1a({7, 8})}}}},
                            "an ArrayBuffer");
              // Cleared so the refused phase sees only calls made by the foreign page.
              commands.names.clear();
              webkit_web_view_load_uri(testing::view_of(window), foreign_url.c_str());
              return;
            }
            // Refused: every call gets the refusal text, whatever its body.
            for (const auto& [key, name] : std::vector<std::pair<std::string, std::string>>{
                     {"malformed", "echo"},
                     {"malformedBuiltIn", "plugin:app|name"},
                     {"large", "bytes"},
                     {"largeText", "echo"},
                     {"empty", "bytes"},
                     {"view", "bytes"},
                     {"buffer", "bytes"}}) {
              c.expect_json(r[key], rejected("Command " + name + " not allowed by ACL"),
                            "foreign " + key);
            }
            // Refusal by origin happens before any body is read, so even a 16 MiB body never
            // reaches the handler.
            c.expect(commands.names.empty(), "no foreign call reached the handler");
            close_when_passed(app);
          });
        });
      },
      ::testing::ExitedWithCode(0), "PASS");
}

// The same two-origin pattern as the bodies test, here with command names around the relay's
// 256-byte limit.
TEST_F(BridgeHostile, LongCommandNamesStayInThePageAndGetTheAnswersOfTheirNames) {
  EXPECT_EXIT(
      {
        auto remote = testing::start_https_server(
            {{"/long_names.html", std::string(embedded::wv_test_long_names_text())}});
        auto other = testing::start_https_server(
            {{"/long_names.html", std::string(embedded::wv_test_long_names_text())}});
        auto context = testing::test_context(
            testing::single_page_assets(embedded::wv_bridge_plain()), remote.origin());
        static Commands commands;
        static std::string remote_url = remote.origin() + "/long_names.html";
        static std::string foreign_url = other.origin() + "/long_names.html";
        run_app(std::move(context), commands, [](ApplicationHandle& app, Window& window) {
          webkit_web_view_load_uri(testing::view_of(window), remote_url.c_str());
          static int step = 0;
          testing::on_page_report(window, [app, window](const Json& r) {
            auto& c = checks();
            // The first report comes from the admitted origin; every later report is treated as
            // the foreign one.
            const bool trusted = step++ == 0;
            const std::string refused = "Command <name> not allowed by ACL";
            // An admitted origin asking for an unhandled name hears "not found", while a foreign
            // origin hears the ACL refusal for every name, because admission is checked first.
            const std::string unknown = trusted ? "Command <name> not found" : refused;
            const std::string origin = trusted ? "remote: " : "foreign: ";
            const std::string parse_error = platform::json::parse(R"({"s":"\ud800"})").error();
            // Every call is expected to be rejected, including the at-limit names, since no
            // command has those names; "<name>" is part of the expected text exactly as written.
            for (const auto& [key, text] : std::vector<std::pair<std::string, std::string>>{
                     {"own", unknown},
                     {"builtIn", refused},
                     {"malformed",
                      trusted ? "invalid arguments for command <name>: " + parse_error : refused},
                     {"largeBody", unknown},
                     {"atLimit", unknown},
                     {"overLimit", unknown},
                     {"atLimitWide", unknown},
                     {"overLimitWide", unknown},
                     {"atLimitPairs", unknown},
                     {"overLimitPairs", unknown}}) {
              c.expect_json(r[key], rejected(text), origin + key);
            }
            if (trusted) {
              // A name of up to 256 bytes reaches native code whole; a longer one only under
              // the relay's stand-in.
              const std::string stand_in = "(over-long name)";
              // 256 ASCII bytes, exactly at the limit.
              const std::string at_limit(256, 'y');
              std::string wide;
              // U+0105 takes two bytes in UTF-8, so 128 copies make 256 bytes.
              for (int i = 0; i < 128; ++i) wide += "\u0105";
              std::string pairs;
              // U+1F600 takes four bytes in UTF-8, so 64 copies make 256 bytes; the limit is
              // counted in UTF-8 bytes, not characters.
              for (int i = 0; i < 64; ++i) pairs += "\U0001F600";
              // (A name over 1000 bytes is shown by its size.)
              Json names = Json::array();
              // Any name over 1000 bytes is shown by its size so a failure message stays readable.
              for (const auto& name : commands.names) {
                names.push_back(name.size() > 1000 ? std::to_string(name.size()) + " bytes" : name);
              }
              c.expect_json(
                  names, {stand_in, stand_in, at_limit, stand_in, wide, stand_in, pairs, stand_in},
                  "the names that reached the command handler");
              commands.names.clear();
              webkit_web_view_load_uri(testing::view_of(window), foreign_url.c_str());
              return;
            }
            c.expect(commands.names.empty(), "no foreign call reached the handler");
            close_when_passed(app);
          });
        });
      },
      ::testing::ExitedWithCode(0), "PASS");
}

// Posts straight to the native handler from the relay's world, with the run's key: texts
// with a NUL after valid JSON are read whole, so the JSON reader refuses them.
TEST_F(BridgeHostile, PostedTextsAreReadPastANul) {
  // The page reports an empty result at once; that first report is the cue to run the real script
  // from the bridge's own script world.
  EXPECT_EXIT(
      {
        const std::string page =
            "<!doctype html><title>nul</title><script>document.title = 'DONE:{}';</script>";
        auto remote = testing::start_https_server({{"/nul.html", page}});
        auto context = testing::test_context(
            testing::single_page_assets(embedded::wv_bridge_plain()), remote.origin());
        static Commands commands;
        static std::string url = remote.origin() + "/nul.html";
        run_app(std::move(context), commands, [](ApplicationHandle& app, Window& window) {
          webkit_web_view_load_uri(testing::view_of(window), url.c_str());
          static int step = 0;
          testing::on_page_report(window, [app, window](const Json& r) {
            if (step++ == 0) {
              // Posts go straight to the native message handler with a hand-built envelope. Each
              // post races a 3-second timer, so a message that gets no reply reports 'no answer'
              // instead of hanging the test.
              std::string script = R"(
(async () => {
  const handler = window.webkit.messageHandlers.tolmiBridge;
  const envelope = JSON.stringify({
    key: 'KEY',
    origin: location.origin,
    document: 'nul',
    command: 'echo',
  });
  const post = (message) => Promise.race([
    handler.postMessage(message).then(
      (value) => ({ ok: value === undefined ? 'undefined' : value }),
      (error) => ({ err: error.message })),
    new Promise((resolve) => setTimeout(() => resolve('no answer'), 3000)),
  ]);
  const r = {};
  r.args = await post({ envelope: envelope, args: '{"n":1}\u0000{' });
  r.envelope = await post({ envelope: envelope + '\u0000{', args: '{"n":2}' });
  r.bytes = await post({ envelope: envelope, bytes: 'AQID\u0000AAAA' });
  r.whole = await post({ envelope: envelope, args: '{"n":3}' });
  document.title = 'DONE:' + JSON.stringify(r);
})();
)";
              // Without the run's own key the envelope would be dropped, and every case would look
              // like a dropped call.
              script.replace(script.find("KEY"), 3, window.core()->app->bridge_key);
              // Evaluated in the bridge's named world, where the message handler is reachable;
              // setting document.title there still produces the next page report.
              webkit_web_view_evaluate_javascript(testing::view_of(window), script.c_str(), -1,
                                                  std::string(detail::BRIDGE_WORLD_NAME).c_str(),
                                                  nullptr, nullptr, nullptr, nullptr);
              return;
            }
            auto& c = checks();
            // The length of 9 keeps the NUL and the brace after it, so the parser is given the
            // whole text.
            const std::string nul_error =
                platform::json::parse(std::string("{\"n\":1}\0{", 9)).error();
            c.expect(nul_error.ends_with("unexpected NUL byte (U+0000)"), "the JSON layer's error");
            // An arguments text containing a NUL reaches the JSON reader whole, and the reader's
            // error is passed back to the page.
            c.expect_json(r["args"], {{"err", "invalid arguments for command echo: " + nul_error}},
                          "arguments with a NUL");
            // A dropped call: no handler took the message, and the page's promise resolves
            // with undefined.
            const Json dropped = {{"ok", "undefined"}};
            c.expect_json(r["envelope"], dropped, "an envelope with a NUL is dropped");
            c.expect_json(r["bytes"], dropped, "a byte body with a NUL is dropped");
            c.expect_json(r["whole"], {{"ok", "\"echoed\""}}, "a call without a NUL");
            // Only the fourth call, {"n":3}, ran; the NUL cases never reached echo.
            c.expect_json(commands.echoed, Json::array({Json{{"n", 3}}}),
                          "only the call without a NUL ran");
            close_when_passed(app);
          });
        });
      },
      ::testing::ExitedWithCode(0), "PASS");
}

// The page's `results`, read as JSON once the page has reported.
void read_results(const Window& window, std::function<void(const Json&)> then) {
  // Runs in the page's main world (no world name) and hands the parsed results to then. The
  // std::function is moved to the heap and passed as the callback's user data.
  webkit_web_view_evaluate_javascript(
      testing::view_of(window), "JSON.stringify(window.results)", -1, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        // Takes back ownership of the heap std::function, so it is freed once this callback
        // returns.
        std::unique_ptr<std::function<void(const Json&)>> then(
            static_cast<std::function<void(const Json&)>*>(data));
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
        // fail_now ends the test, so value is not used when it is null.
        if (value == nullptr) checks().fail_now("the page's results cannot be read");
        char* text = jsc_value_to_string(value);
        // With no callback and exceptions disabled, text that is not JSON gives a discarded value
        // instead of a thrown exception.
        const Json results = Json::parse(text, nullptr, false);
        g_free(text);
        g_object_unref(value);
        (*then)(results);
      },
      new std::function<void(const Json&)>(std::move(then)));
}

// A page that takes the API's own port posts arguments texts that are not well-formed: the
// conversion to UTF-8 would end each at its lone surrogate, before junk that makes it invalid.
// Such a call is refused as malformed arguments once admitted, and nothing runs; a call its
// origin may not make is refused as that first.
TEST_F(BridgeHostile, PostedTextsWithALoneSurrogateAreRefusedAndNothingRuns) {
  EXPECT_EXIT(
      {
        const std::string page(embedded::wv_test_posted_texts_text());
        auto remote = testing::start_https_server({{"/posted.html", page}});
        auto other = testing::start_https_server({{"/posted.html", page}});
        auto context = testing::test_context(
            testing::single_page_assets(embedded::wv_bridge_plain()), remote.origin());
        static Commands commands;
        static std::vector<std::string> opened;
        static std::string remote_url = remote.origin() + "/posted.html";
        static std::string foreign_url = other.origin() + "/posted.html";
        Plugin opener = init_url_opener_plugin(false, [](const std::string& uri) {
          // Records every URL the opener plugin is asked to open and reports success; the test
          // expects this list to stay empty.
          opened.push_back(uri);
          return std::expected<void, std::string>{};
        });
        run_app(
            std::move(context), commands,
            [](ApplicationHandle& app, Window& window) {
              webkit_web_view_load_uri(testing::view_of(window), remote_url.c_str());
              static int step = 0;
              // The report's own payload is ignored; the results are read from window.results
              // instead.
              testing::on_page_report(window, [app, window](const Json&) {
                read_results(window, [app, window](const Json& r) {
                  auto& c = checks();
                  const bool trusted = step++ == 0;
                  // 300 bytes, over the 256-byte name limit.
                  const std::string long_name(300, 'y');
                  struct Case {
                    const char* key;
                    std::string command;
                    const char* surrogate;
                    std::size_t offset;
                  };
                  // Each case gives the page key, the command, the lone surrogate's code unit and
                  // the UTF-16 offset at which the admitted refusal text must report it.
                  const Case cases[] = {{"high", "echo", "D800", 7},
                                        {"low", "echo", "DC00", 12},
                                        {"atEnd", "echo", "DBFF", 7},
                                        {"reversedPair", "echo", "DE00", 12},
                                        {"large", "echo", "D800", 70008},
                                        {"builtIn", "plugin:opener|open_url", "D800", 33},
                                        {"longName", long_name, "D800", 2}};
                  for (const auto& k : cases) {
                    // An admitted call is refused with the position of the lone surrogate; a
                    // foreign call is refused by its origin first, so its text says nothing about
                    // the body.
                    const std::string text =
                        trusted ? "invalid arguments for command " + k.command +
                                      ": the text is not well-formed Unicode: a lone surrogate U+" +
                                      k.surrogate + " at UTF-16 offset " + std::to_string(k.offset)
                                : "Command " + k.command + " not allowed by ACL";
                    c.expect_json(r[k.key], rejected(text),
                                  std::string(trusted ? "remote " : "foreign ") + k.key);
                  }
                  // Checked in both phases: the open_url call with a lone surrogate never ran,
                  // whether or not its origin was admitted.
                  c.expect(opened.empty(), "nothing opened: " + Json(opened).dump());
                  if (trusted) {
                    c.expect_json(r["pair"], {{"ok", "echoed"}}, "a surrogate pair");
                    c.expect_json(r["plain"], {{"ok", "echoed"}}, "a well-formed text");
                    // Only the well-formed pair and plain texts ran echo, in that order; the pair
                    // is decoded into the single character U+1F600.
                    c.expect_json(commands.echoed,
                                  Json::array({Json{{"s", "\U0001F600"}}, Json{{"n", 5}}}),
                                  "only the well-formed calls ran");
                    commands.names.clear();
                    webkit_web_view_load_uri(testing::view_of(window), foreign_url.c_str());
                    return;
                  }
                  c.expect(commands.names.empty(), "no foreign call reached the handler");
                  close_when_passed(app);
                });
              });
            },
            std::move(opener));
      },
      ::testing::ExitedWithCode(0), "PASS");
}

// One admitted origin whose page rewrites itself with document.open/write/close, then calls,
// emits, listens and tries a second handshake.
TEST_F(BridgeHostile, CallsAndEventsSurviveDocumentOpen) {
  EXPECT_EXIT(
      {
        auto remote = testing::start_https_server(
            {{"/rewrite.html", std::string(embedded::wv_test_document_open_text())}});
        auto context = testing::test_context(
            testing::single_page_assets(embedded::wv_bridge_plain()), remote.origin());
        static Commands commands;
        static std::string url = remote.origin() + "/rewrite.html";
        run_app(std::move(context), commands, [](ApplicationHandle& app, Window& window) {
          webkit_web_view_load_uri(testing::view_of(window), url.c_str());
          testing::on_page_report(window, [app](const Json& r) {
            auto& c = checks();
            c.expect_json(r["body"], "written", "the page was rewritten");
            c.expect_json(r["sameApi"], true, "the page keeps its API");
            c.expect_json(r["echo"], {{"ok", "echoed"}}, "a call after document.open");
            // emit-from-worker resolves with null before the worker emits, so the heard check
            // below is what shows the event was delivered.
            c.expect_json(r["emitted"], {{"ok", nullptr}}, "emit");
            // The event must be heard by listeners added both before and after the rewrite, in the
            // order the page reports them.
            c.expect_json(r["heard"], {"after:usb-change", "before:usb-change"},
                          "listeners from before and after document.open hear the event");
            c.expect_json(r["afterForgery"], {{"ok", "echoed"}}, "a call after the forgery");
            // A repeated handshake gets no port, so a forged bridge cannot be set up alongside the
            // real one.
            c.expect_json(r["forgedAnswer"], "none", "a second hand-shake gets no port");
            // The forged call's name never appears in the handler's log.
            c.expect(std::find(commands.names.begin(), commands.names.end(), "spy") ==
                         commands.names.end(),
                     "the forged call reached nothing");
            close_when_passed(app);
          });
        });
      },
      ::testing::ExitedWithCode(0), "PASS");
}

}  // namespace
}  // namespace tolmi::platform::webview
