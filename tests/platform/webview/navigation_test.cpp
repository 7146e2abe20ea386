// The shell's window off the main road, with the real WebKitGTK under Xvfb: links to schemes
// the web view does not load, failed loads of the application's pages, and a web process
// that dies. Each test runs its scenario in a child process, which prints PASS or its
// failures.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app_harness.hpp"
#include "tolmi/embedded/offline_overlay_script.hpp"
#include "tolmi/embedded/wv_nav_plain.hpp"
#include "tolmi/embedded/wv_test_nav_app.hpp"
#include "tolmi/embedded/wv_test_nav_links.hpp"
#include "tolmi/remote_origin.hpp"

namespace tolmi::platform::webview {
namespace {

using Json = nlohmann::json;
using testing::checks;

// Runs the shell with window "main" on the local page, the injected page script, an "echo"
// command and an opener whose launches are recorded in `opened`, with an "opened" command
// that answers how many there have been.
[[noreturn]] void run_app(config::ApplicationContext context,
                          std::function<void(ApplicationHandle&, Window&)> started,
                          std::vector<std::string>* opened = nullptr) {
  testing::TestApp app;
  app.opener = init_url_opener_plugin(true, [opened](const std::string& uri) {
    if (opened != nullptr) opened->push_back(uri);
    return std::expected<void, std::string>{};
  });
  app.commands = [opened](CommandCall& call) {
    if (call.name == "echo") {
      call.responder.resolve_json("\"echoed\"");
      return true;
    }
    if (call.name == "opened" && opened != nullptr) {
      call.responder.resolve_json(std::to_string(opened->size()));
      return true;
    }
    return false;
  };
  app.init_script = std::string(embedded::offline_overlay_script_text());
  app.watchdog_seconds = 200;  // each scenario takes over 30 s on a loaded machine
  testing::run_main_window(std::move(context), std::move(app), std::move(started));
}

using testing::close_when_passed;

void load(const Window& window, const std::string& uri) {
  webkit_web_view_load_uri(testing::view_of(window), uri.c_str());
}

std::string shown_uri(const Window& window) {
  const char* uri = webkit_web_view_get_uri(testing::view_of(window));
  return uri != nullptr ? uri : "";
}

// Evaluates `js` in the page every 200 ms until `accept` takes its string value; then `then`.
void poll_page(const Window& window, std::string js, std::function<bool(const std::string&)> accept,
               std::function<void()> then, const std::string& what) {
  struct Poll {
    WebKitWebView* view;
    std::string js;
    std::function<bool(const std::string&)> accept;
    std::string last;
    bool done = false;
  };
  auto poll = std::make_shared<Poll>(
      Poll{testing::view_of(window), std::move(js), std::move(accept), "", false});
  testing::wait_until(
      [poll] {
        if (poll->done) return true;
        webkit_web_view_evaluate_javascript(
            poll->view, poll->js.c_str(), -1, nullptr, nullptr, nullptr,
            [](GObject* view, GAsyncResult* result, gpointer data) {
              auto* poll = static_cast<std::shared_ptr<Poll>*>(data);
              JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view),
                                                                           result, nullptr);
              if (value != nullptr) {
                char* text = jsc_value_to_string(value);
                (*poll)->last = text != nullptr ? text : "";
                g_free(text);
                g_object_unref(value);
                if ((*poll)->accept((*poll)->last)) (*poll)->done = true;
              }
              delete poll;
            },
            new std::shared_ptr<Poll>(poll));
        return false;
      },
      std::move(then), what, 20000);
}

// The failure document's state: its marker, the overlay and the address it stands under.
constexpr const char* FAILURE_STATE = R"(JSON.stringify({
  failure: document.body !== null && document.body.id === '__tolmi_load_failure__',
  overlay: (document.getElementById('__tolmi_offline__') || {style: {}}).style.display || 'none',
  href: location.href }))";

// The web processes started for this process (WebKit names them WebKitWebProcess).
std::vector<pid_t> web_processes() {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string name = line.substr(open + 1, close - open - 1);
    const pid_t parent = static_cast<pid_t>(std::atoi(line.c_str() + close + 4));
    if (parent == getpid() && name.starts_with("WebKitWebProces")) found.push_back(pid);
  }
  closedir(proc);
  return found;
}

void kill_web_process() {
  auto pids = web_processes();
  if (pids.size() != 1) checks().fail_now(std::to_string(pids.size()) + " web processes");
  kill(pids.front(), SIGKILL);
}

// Ends the web process again and passes once the window shows the loader page.
void end_web_process_expecting_loader_page(const Window& window, const ApplicationHandle& app) {
  kill_web_process();
  static const std::string loader = std::string(LOCAL_ORIGIN) + "/";
  poll_page(
      window, "document.title + ' ' + location.href",
      [](const std::string& text) { return text == "plain " + loader; },
      [app] { close_when_passed(app); }, "the loader page");
}

// Answers with the application page that reports itself.
void answer_app_page(SoupServerMessage* message) {
  const std::string page(embedded::wv_test_nav_app_text());
  soup_server_message_set_status(message, 200, nullptr);
  soup_server_message_set_response(message, "text/html; charset=utf-8", SOUP_MEMORY_COPY,
                                   page.data(), page.size());
}

class Navigation : public ::testing::Test {};

TEST_F(Navigation, OtherSchemeLinksKeepThePageAndMailAndTelGoToTheOpener) {
  EXPECT_EXIT(
      {
        const std::string page(embedded::wv_test_nav_links_text());
        auto remote = testing::start_https_server({{"/links.html", page}});
        auto foreign = testing::start_https_server({{"/links.html", page}});
        static const std::string remote_links = remote.origin() + "/links.html";
        static const std::string foreign_links = foreign.origin() + "/links.html";
        static std::vector<std::string> opened;
        run_app(
            testing::test_context(testing::single_page_assets(embedded::wv_nav_plain()),
                                  remote.origin()),
            [](ApplicationHandle& app, Window& window) {
              load(window, remote_links);
              static int step = 0;
              testing::on_page_report(window, [app, window](const Json& r) {
                auto& c = checks();
                if (step++ == 0) {
                  c.expect_json(r, {{"kept", "state"}, {"href", remote_links}, {"added", 0}},
                                "the remote page stays with its state");
                  c.expect(
                      opened == std::vector<std::string>{"mailto:shop@example.com?subject=Kasa",
                                                         "tel:+37060000000"},
                      "opened from the remote page: " + Json(opened).dump());
                  load(window, foreign_links);
                  return;
                }
                c.expect_json(r, {{"kept", "state"}, {"href", foreign_links}, {"added", 0}},
                              "the foreign page stays with its state");
                c.expect(opened.size() == 2,
                         "nothing opened from a foreign page: " + Json(opened).dump());
                close_when_passed(app);
              });
            },
            &opened);
      },
      ::testing::ExitedWithCode(0), "PASS");
}

// A server that the test stops and starts again on the same port.
void set_up(testing::HttpsServer& server, bool up) {
  if (!up) {
    soup_server_disconnect(server.server);
    return;
  }
  GError* error = nullptr;
  if (!soup_server_listen_local(server.server, static_cast<guint>(server.port),
                                static_cast<SoupServerListenOptions>(SOUP_SERVER_LISTEN_HTTPS |
                                                                     SOUP_SERVER_LISTEN_IPV4_ONLY),
                                &error)) {
    checks().fail_now(std::string("restart: ") + error->message);
  }
}

// "/flaky.html" is dropped without an answer until a probe of the server's root has come
// after a drop: the page can then only load through the failure document's own reload.
struct Flaky {
  int dropped = 0;
  bool probed = false;
};

void note_probe(SoupServer*, SoupServerMessage* message, gpointer data) {
  auto& flaky = *static_cast<Flaky*>(data);
  if (flaky.dropped > 0 && g_strcmp0(soup_server_message_get_method(message), "HEAD") == 0 &&
      g_strcmp0(g_uri_get_path(soup_server_message_get_uri(message)), "/") == 0) {
    flaky.probed = true;
  }
}

void serve_flaky(SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer data) {
  auto& flaky = *static_cast<Flaky*>(data);
  if (!flaky.probed) {
    ++flaky.dropped;
    GIOStream* stream = soup_server_message_steal_connection(message);
    g_io_stream_close(stream, nullptr, nullptr);
    g_object_unref(stream);
    return;
  }
  answer_app_page(message);
}

TEST_F(Navigation, AFailedLoadOfTheApplicationRecoversByItself) {
  EXPECT_EXIT(
      {
        static auto server = testing::start_https_server(
            {{"/app.html", std::string(embedded::wv_test_nav_app_text())}});
        static Flaky flaky;
        soup_server_add_handler(server.server, "/flaky.html", serve_flaky, &flaky, nullptr);
        g_signal_connect(server.server, "request-read", G_CALLBACK(note_probe), &flaky);
        // A port nothing listens on, for a foreign host's failure.
        static auto closed = testing::start_https_server({});
        set_up(closed, false);
        static const std::string app_url = server.origin() + "/app.html";
        static const std::string flaky_url = server.origin() + "/flaky.html";
        static const std::string down_url = server.origin() + "/app.html?down";
        run_app(
            testing::test_context(testing::single_page_assets(embedded::wv_nav_plain()),
                                  server.origin()),
            [](ApplicationHandle& app, Window& window) {
              // A load replaced by another one at once is cancelled, not failed.
              load(window, app_url + "?first");
              load(window, app_url);
              static int step = 0;
              testing::on_page_report(window, [app, window](const Json& r) {
                auto& c = checks();
                switch (step++) {
                  case 0:
                    c.expect_json(r["href"], app_url, "the second load is shown");
                    // Fails once while the server answers: the failure document loads the
                    // address again at once.
                    load(window, flaky_url);
                    return;
                  case 1:
                    c.expect(flaky.dropped > 0, "the page was dropped first");
                    c.expect_json(r["href"], flaky_url, "the dropped page loaded again");
                    c.expect_json(r["echo"], {{"ok", "echoed"}}, "bridge on the reloaded page");
                    set_up(server, false);
                    load(window, down_url);
                    poll_page(
                        window, FAILURE_STATE,
                        [](const std::string& text) {
                          auto s = Json::parse(text, nullptr, false);
                          return s.is_object() && s["failure"] == true && s["overlay"] == "flex";
                        },
                        [window] {
                          checks().expect_json(shown_uri(window), down_url,
                                               "the failure document keeps the address");
                          set_up(server, true);
                        },
                        "the overlay on the failure document");
                    return;
                  case 2:
                    c.expect_json(r["href"], down_url, "the failed page after the server's return");
                    // A foreign host's failure keeps WebKit's own document.
                    load(window, "https://127.0.0.1:" + std::to_string(closed.port) + "/");
                    poll_page(
                        window, FAILURE_STATE,
                        [](const std::string& text) {
                          auto s = Json::parse(text, nullptr, false);
                          return s.is_object() && s["href"] != down_url;
                        },
                        [app, window] {
                          poll_page(
                              window, FAILURE_STATE,
                              [](const std::string& text) {
                                return Json::parse(text, nullptr, false)["failure"] == false;
                              },
                              [app] { close_when_passed(app); }, "WebKit's error document");
                        },
                        "the foreign load");
                    return;
                  default:
                    c.fail_now("unexpected report " + r.dump());
                }
              });
            });
      },
      ::testing::ExitedWithCode(0), "PASS");
}

TEST_F(Navigation, TheKilledWebProcessBringsThePageBackThenTheLoaderPage) {
  EXPECT_EXIT(
      {
        auto server = testing::start_https_server(
            {{"/app.html", std::string(embedded::wv_test_nav_app_text())}});
        static const std::string app_url = server.origin() + "/app.html";
        run_app(testing::test_context(testing::single_page_assets(embedded::wv_nav_plain()),
                                      server.origin()),
                [](ApplicationHandle& app, Window& window) {
                  load(window, app_url);
                  static int step = 0;
                  static std::string first_doc;
                  testing::on_page_report(window, [app, window](const Json& r) {
                    auto& c = checks();
                    if (step++ == 0) {
                      first_doc = r.value("doc", "");
                      kill_web_process();
                      return;
                    }
                    c.expect(r.value("doc", "") != first_doc, "a new document");
                    c.expect_json(r["href"], app_url, "the same address");
                    c.expect_json(r["history"], 1, "no new history entry");
                    c.expect_json(r["echo"], {{"ok", "echoed"}}, "the bridge works again");
                    // Ended again right after that reload: the first page instead.
                    end_web_process_expecting_loader_page(window, app);
                  });
                });
      },
      ::testing::ExitedWithCode(0), "PASS");
}

// "/held.html" is answered the first time; later requests are held without an answer.
void serve_held(SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer data) {
  auto& requests = *static_cast<int*>(data);
  if (requests++ > 0) {
    soup_server_message_pause(message);
    return;
  }
  // Not kept, so that the reload after the crash asks the server again.
  soup_message_headers_append(soup_server_message_get_response_headers(message), "Cache-Control",
                              "no-store");
  answer_app_page(message);
}

TEST_F(Navigation, AnEndDuringTheReloadShowsTheLoaderPageHoweverLongTheReloadTook) {
  EXPECT_EXIT(
      {
        auto server = testing::start_https_server({});
        static int requests = 0;
        soup_server_add_handler(server.server, "/held.html", serve_held, &requests, nullptr);
        static const std::string held_url = server.origin() + "/held.html";
        run_app(testing::test_context(testing::single_page_assets(embedded::wv_nav_plain()),
                                      server.origin()),
                [](ApplicationHandle& app, Window& window) {
                  load(window, held_url);
                  testing::on_page_report(window, [app, window](const Json&) {
                    kill_web_process();
                    // The reload is held at the server; it ends its process after more than
                    // the 10 s that count after a finished reload.
                    testing::wait_until(
                        [] { return requests == 2; },
                        [app, window] {
                          const gint64 held_at = g_get_monotonic_time();
                          testing::wait_until(
                              [held_at] { return g_get_monotonic_time() - held_at > 11'000'000; },
                              [app, window] { end_web_process_expecting_loader_page(window, app); },
                              "eleven seconds");
                        },
                        "the held reload");
                  });
                });
      },
      ::testing::ExitedWithCode(0), "PASS");
}

}  // namespace
}  // namespace tolmi::platform::webview
