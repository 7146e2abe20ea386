// The shell's window off the main road, with the real WebKitGTK under Xvfb: links to schemes
// the web view does not load, failed loads of the application's pages, and a web process
// that dies. Each test runs its scenario in a child process, which prints PASS or its
// failures.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app_harness.hpp"
#include "tcp_front.hpp"
#include "tolmi/embedded/offline_overlay_script.hpp"
#include "tolmi/embedded/wv_nav_plain.hpp"
#include "tolmi/embedded/wv_test_nav_app.hpp"
#include "tolmi/embedded/wv_test_nav_links.hpp"
#include "tolmi/embedded/wv_test_nav_redirects.hpp"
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
               std::function<void()> then, const std::string& what, int timeout_ms = 20000) {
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
      std::move(then), what, timeout_ms);
}

// The failure document's state: its marker, the overlay and the address it stands under.
constexpr const char* FAILURE_STATE = R"(JSON.stringify({
  failure: document.body !== null && document.body.id === '__tolmi_load_failure__',
  overlay: (document.getElementById('__tolmi_offline__') || {style: {}}).style.display || 'none',
  href: location.href }))";

// Whether the page state (FAILURE_STATE) is the failure document under `uri` with the
// overlay shown.
bool failure_shown(const std::string& state, const std::string& uri) {
  auto s = Json::parse(state, nullptr, false);
  return s.is_object() && s["failure"] == true && s["overlay"] == "flex" && s["href"] == uri;
}

// Waits for the failure document under `uri` with its overlay, then calls `then`.
void expect_failure_document(const Window& window, const std::string& uri,
                             std::function<void()> then, int timeout_ms = 20000) {
  poll_page(
      window, FAILURE_STATE, [uri](const std::string& state) { return failure_shown(state, uri); },
      [window, uri, then = std::move(then)] {
        checks().expect_json(shown_uri(window), uri, "the failure document keeps the address");
        then();
      },
      "the failure document with its overlay at " + uri, timeout_ms);
}

// Checks that the page shown is not the failure document, then calls `then`.
void expect_no_failure_document(const Window& window, const std::string& what,
                                std::function<void()> then) {
  poll_page(
      window, FAILURE_STATE,
      [what](const std::string& state) {
        checks().expect(Json::parse(state, nullptr, false)["failure"] == false,
                        what + ": " + state);
        return true;
      },
      std::move(then), "the page's state");
}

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

void answer_with(SoupServerMessage* message, const std::string& page) {
  soup_server_message_set_status(message, 200, nullptr);
  soup_server_message_set_response(message, "text/html; charset=utf-8", SOUP_MEMORY_COPY,
                                   page.data(), page.size());
}

// Answers with the application page that reports itself.
void answer_app_page(SoupServerMessage* message) {
  answer_with(message, std::string(embedded::wv_test_nav_app_text()));
}

// Drops the connection of `message` without an answer.
void drop_connection(SoupServerMessage* message) {
  GIOStream* stream = soup_server_message_steal_connection(message);
  g_io_stream_close(stream, nullptr, nullptr);
  g_object_unref(stream);
}

// Calls `then` once `condition` has held for `hold_ms` since it first held.
void after_holding(std::function<bool()> condition, int hold_ms, std::function<void()> then,
                   const std::string& what) {
  auto since = std::make_shared<gint64>(0);
  testing::wait_until(
      [condition = std::move(condition), hold_ms, since] {
        if (*since == 0 && condition()) *since = g_get_monotonic_time();
        return *since != 0 && g_get_monotonic_time() - *since > gint64{hold_ms} * 1000;
      },
      std::move(then), what);
}

class Navigation : public ::testing::Test {};

// Requests for "/slow?<name>" are held at the server until the test releases them.
struct HeldRequest {
  SoupServerMessage* message = nullptr;
  bool finished = false;  // answered, or given up by the client
};
std::map<std::string, std::shared_ptr<HeldRequest>>& held_requests() {
  static std::map<std::string, std::shared_ptr<HeldRequest>> held;
  return held;
}

void hold_slow(SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer) {
  const char* query = g_uri_get_query(soup_server_message_get_uri(message));
  auto request = std::make_shared<HeldRequest>(HeldRequest{message, false});
  held_requests()[query != nullptr ? query : ""] = request;
  g_signal_connect_data(
      message, "finished", G_CALLBACK(+[](SoupServerMessage*, gpointer data) {
        (*static_cast<std::shared_ptr<HeldRequest>*>(data))->finished = true;
      }),
      new std::shared_ptr<HeldRequest>(request),
      [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<HeldRequest>*>(data); },
      GConnectFlags{});
  soup_server_message_pause(message);
}

void release_slow(const std::string& name) {
  auto found = held_requests().find(name);
  if (found == held_requests().end() || found->second->finished) return;
  SoupServerMessage* message = found->second->message;
  soup_server_message_set_status(message, 200, nullptr);
  soup_server_message_set_response(message, "text/plain", SOUP_MEMORY_COPY, "answered", 8);
  soup_server_message_unpause(message);
}

// The links of nav_links.html, top to bottom, 60 pixels apart, and whether the opener gets
// them from a page that may call it.
struct LinkCase {
  const char* name;
  const char* opened;  // the address the opener receives, or null
};
constexpr LinkCase LINKS[] = {{"mailto", "mailto:shop@example.com?subject=Kasa"},
                              {"tel", "tel:+37060000000"},
                              {"foo", nullptr},
                              {"ftp", nullptr},
                              {"javascript", nullptr}};

// Clicks each link in turn with a request of the page held at the server, and checks that
// the request is answered after the click; then calls `done`.
void click_links(const Window& window, std::size_t index, bool trusted,
                 const std::vector<std::string>* opened, std::function<void()> done) {
  if (index == std::size(LINKS)) {
    done();
    return;
  }
  const LinkCase link = LINKS[index];
  const std::string name = link.name;
  webkit_web_view_evaluate_javascript(testing::view_of(window),
                                      ("startFetch('" + name + "')").c_str(), -1, nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  testing::wait_until([name] { return held_requests().contains(name); },
                      [=] {
                        const std::size_t before = opened->size();
                        testing::click(window, 170, 40 + 60 * static_cast<int>(index));
                        const gint64 clicked_at = g_get_monotonic_time();
                        const bool expect_open = trusted && link.opened != nullptr;
                        // A mail or phone click has been decided once the opener has it; for the
                        // others a second is allowed for anything to happen to the page's request.
                        testing::wait_until(
                            [=] {
                              return expect_open ? opened->size() > before
                                                 : g_get_monotonic_time() - clicked_at > 1'000'000;
                            },
                            [=] {
                              release_slow(name);
                              poll_page(
                                  window, "fetchResult('" + name + "')",
                                  [name](const std::string& result) {
                                    if (result == "pending") return false;
                                    checks().expect(
                                        result == "ok answered",
                                        "the request across the " + name + " click: " + result);
                                    return true;
                                  },
                                  [=] { click_links(window, index + 1, trusted, opened, done); },
                                  "the request held across the " + name + " click");
                            },
                            "the opener to receive the " + name + " address");
                      },
                      "the request before the " + name + " click");
}

// Checks the links page's state once it has been clicked through.
void expect_page_kept(const Window& window, const std::string& href, std::function<void()> then) {
  poll_page(
      window, "pageState()",
      [href](const std::string& text) {
        checks().expect_json(Json::parse(text, nullptr, false),
                             {{"kept", "state"}, {"href", href}, {"added", 0}, {"scripted", "ran"}},
                             "the page at " + href + " keeps its state");
        return true;
      },
      std::move(then), "the page's state");
}

// Loads the links page and waits until its script has run.
void open_links(const Window& window, const std::string& uri, std::function<void()> then) {
  load(window, uri);
  poll_page(
      window, "typeof pageState === 'function' && location.href",
      [uri](const std::string& href) { return href == uri; }, std::move(then), "the links page");
}

TEST_F(Navigation, OtherSchemeLinksKeepThePageAndItsRequestsAndMailAndTelGoToTheOpener) {
  EXPECT_EXIT(
      {
        const std::string page(embedded::wv_test_nav_links_text());
        auto remote = testing::start_https_server({{"/links.html", page}});
        auto foreign = testing::start_https_server({{"/links.html", page}});
        soup_server_add_handler(remote.server, "/slow", hold_slow, nullptr, nullptr);
        soup_server_add_handler(foreign.server, "/slow", hold_slow, nullptr, nullptr);
        static const std::string remote_links = remote.origin() + "/links.html";
        static const std::string foreign_links = foreign.origin() + "/links.html";
        static std::vector<std::string> opened;
        run_app(
            testing::test_context(testing::single_page_assets(embedded::wv_nav_plain()),
                                  remote.origin()),
            [](ApplicationHandle& app, Window& window) {
              open_links(window, remote_links, [app, window] {
                click_links(window, 0, true, &opened, [app, window] {
                  // Each click once; the sub-frame's and the script's phone addresses never.
                  checks().expect(
                      opened == std::vector<std::string>{LINKS[0].opened, LINKS[1].opened},
                      "opened from the remote page: " + Json(opened).dump());
                  expect_page_kept(window, remote_links, [app, window] {
                    held_requests().clear();
                    open_links(window, foreign_links, [app, window] {
                      click_links(window, 0, false, &opened, [app, window] {
                        checks().expect(opened.size() == 2, "nothing opened from a foreign page: " +
                                                                Json(opened).dump());
                        expect_page_kept(window, foreign_links, [app] { close_when_passed(app); });
                      });
                    });
                  });
                });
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
    drop_connection(message);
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
        run_app(testing::test_context(testing::single_page_assets(embedded::wv_nav_plain()),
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
                        expect_failure_document(window, down_url, [] { set_up(server, true); });
                        return;
                      case 2:
                        c.expect_json(r["href"], down_url,
                                      "the failed page after the server's return");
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

// Calls `then` once the window's first page has loaded.
void after_first_page(const Window& window, std::function<void()> then) {
  poll_page(
      window, "document.readyState + ' ' + location.protocol",
      [](const std::string& state) {
        return state == "complete " + std::string(LOCAL_SCHEME) + ":";
      },
      std::move(then), "the first page");
}

// Passes once the application page reports itself at `uri` again.
void expect_page_back(const ApplicationHandle& app, const Window& window, const std::string& uri) {
  testing::on_page_report(window, [app, uri](const Json& r) {
    checks().expect_json(r["href"], uri, "the page came back");
    close_when_passed(app);
  });
}

// Servers that stall. While `stalling` is set, a server either holds every request without
// an answer, or sends a third of the page and then nothing more (holding its other requests);
// or a front before it accepts the connections and never says a word. Then it answers.
enum class Stall { silent_after_accept, request_held, third_of_the_page };
struct StallCase {
  const char* name;
  Stall stall;
  bool by_the_page;       // the page leads on to the address, as the loader page does
  int given_up_after_ms;  // at the earliest
};
bool stalling = true;

void serve_stalling(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*,
                    gpointer data) {
  const auto stall = *static_cast<const Stall*>(data);
  if (!stalling) {
    answer_app_page(message);
    return;
  }
  if (stall == Stall::third_of_the_page && g_strcmp0(path, "/app.html") == 0) {
    const std::string page(embedded::wv_test_nav_app_text());
    const std::string third = page.substr(0, page.size() / 3);
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
    soup_message_headers_set_content_type(headers, "text/html", nullptr);
    soup_message_headers_set_content_length(headers, static_cast<goffset>(page.size()));
    soup_server_message_set_status(message, 200, nullptr);
    soup_message_body_append(soup_server_message_get_response_body(message), SOUP_MEMORY_COPY,
                             third.data(), third.size());
    return;  // the rest of the body never comes
  }
  soup_server_message_pause(message);
}

void PrintTo(const StallCase& stall, std::ostream* out) {
  *out << stall.name;
}

class StalledServer : public ::testing::TestWithParam<StallCase> {};

TEST_P(StalledServer, GivesTheOverlayOnceTheLoadHasWaitedTooLongAndThePageComesBack) {
  EXPECT_EXIT(
      {
        static Stall stall = GetParam().stall;
        static auto server = testing::start_https_server({});
        soup_server_add_handler(server.server, "/", serve_stalling, &stall, nullptr);
        static testing::TcpFront front(server.port, stall == Stall::silent_after_accept
                                                        ? testing::TcpFront::Mode::hold
                                                        : testing::TcpFront::Mode::forward);
        static const std::string app_url =
            "https://localhost:" + std::to_string(front.port()) + "/app.html";
        run_app(testing::test_context(testing::single_page_assets(embedded::wv_nav_plain()),
                                      server.origin()),
                [](ApplicationHandle& app, Window& window) {
                  static gint64 started = 0;
                  after_first_page(window, [window] {
                    started = g_get_monotonic_time();
                    if (!GetParam().by_the_page) {
                      load(window, app_url);
                      return;
                    }
                    webkit_web_view_evaluate_javascript(
                        testing::view_of(window), ("location.replace('" + app_url + "')").c_str(),
                        -1, nullptr, nullptr, nullptr, nullptr, nullptr);
                  });
                  expect_failure_document(
                      window, app_url,
                      [app, window] {
                        const gint64 waited_ms = (g_get_monotonic_time() - started) / 1000;
                        checks().expect(
                            waited_ms >= GetParam().given_up_after_ms,
                            "the load was given up after " + std::to_string(waited_ms) + " ms");
                        stalling = false;
                        front.set_mode(testing::TcpFront::Mode::forward);
                        expect_page_back(app, window, app_url);
                      },
                      45'000);
                });
      },
      ::testing::ExitedWithCode(0), "PASS");
}

INSTANTIATE_TEST_SUITE_P(
    Stalls, StalledServer,
    // A load that the program starts (a reload, say) of a server that never begins the
    // hand-shake is given up by the network layer after 10 s; the others wait for the
    // program's limit of 20 s.
    ::testing::Values(StallCase{"SilentAfterAccept", Stall::silent_after_accept, true, 19'500},
                      StallCase{"SilentAfterAcceptLoadedByTheProgram", Stall::silent_after_accept,
                                false, 9'000},
                      StallCase{"RequestHeld", Stall::request_held, true, 19'500},
                      StallCase{"ThirdOfThePage", Stall::third_of_the_page, true, 19'500}),
    [](const auto& info) { return std::string(info.param.name); });

// A connection broken off during the TLS hand-shake (a server restarting) is a connection
// failure; the page comes back by itself once connections are forwarded again.
struct HandshakeCase {
  const char* name;
  testing::TcpFront::Mode mode;
};

void PrintTo(const HandshakeCase& handshake, std::ostream* out) {
  *out << handshake.name;
}

class BrokenHandshake : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(BrokenHandshake, ShowsTheOverlayAndThePageComesBackByItself) {
  EXPECT_EXIT(
      {
        static auto server = testing::start_https_server(
            {{"/app.html", std::string(embedded::wv_test_nav_app_text())}});
        static testing::TcpFront front(server.port, GetParam().mode);
        static const std::string app_url =
            "https://localhost:" + std::to_string(front.port()) + "/app.html";
        run_app(testing::test_context(testing::single_page_assets(embedded::wv_nav_plain()),
                                      server.origin()),
                [](ApplicationHandle& app, Window& window) {
                  load(window, app_url);
                  expect_failure_document(window, app_url, [app, window] {
                    front.set_mode(testing::TcpFront::Mode::forward);
                    expect_page_back(app, window, app_url);
                  });
                });
      },
      ::testing::ExitedWithCode(0), "PASS");
}

INSTANTIATE_TEST_SUITE_P(
    Handshakes, BrokenHandshake,
    ::testing::Values(
        HandshakeCase{"ResetAfterTheClientHello", testing::TcpFront::Mode::reset_in_handshake},
        HandshakeCase{"ClosedAfterTheClientHello", testing::TcpFront::Mode::close_in_handshake},
        HandshakeCase{"ClosedAtOnce", testing::TcpFront::Mode::close_at_once}),
    [](const auto& info) { return std::string(info.param.name); });

// A certificate that fails verification is not a broken connection: WebKit's own page tells
// of it, and nothing loads the address again.
TEST_F(Navigation, AnUntrustedCertificateKeepsWebKitsOwnPage) {
  EXPECT_EXIT(
      {
        static int requests = 0;  // begun, whether or not the hand-shake succeeds
        static auto server = testing::start_https_server({}, false);
        g_signal_connect(server.server, "request-started",
                         G_CALLBACK(+[](SoupServer*, SoupServerMessage*) { ++requests; }), nullptr);
        static const std::string app_url = server.origin() + "/app.html";
        run_app(testing::test_context(testing::single_page_assets(embedded::wv_nav_plain()),
                                      server.origin()),
                [](ApplicationHandle& app, Window& window) {
                  static bool refused = false;
                  g_signal_connect(testing::view_of(window), "load-failed-with-tls-errors",
                                   G_CALLBACK(+[](WebKitWebView*, gchar*, GTlsCertificate*,
                                                  GTlsCertificateFlags) {
                                     refused = true;
                                     return FALSE;
                                   }),
                                   nullptr);
                  load(window, app_url);
                  after_holding([] { return refused; }, 2000,
                                [app, window] {
                                  expect_no_failure_document(
                                      window, "WebKit's page, not the failure document", [app] {
                                        // The one load reached the server twice (two hand-shakes);
                                        // a reload would add more.
                                        checks().expect(requests <= 2, std::to_string(requests) +
                                                                           " requests begun");
                                        close_when_passed(app);
                                      });
                                },
                                "the certificate's refusal");
                });
      },
      ::testing::ExitedWithCode(0), "PASS");
}

// --- documents that stop arriving, and loads that replace held ones -------------------------

void run_js(const Window& window, const std::string& js) {
  webkit_web_view_evaluate_javascript(testing::view_of(window), js.c_str(), -1, nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// Starts the answer with `page`'s length and its first `bytes`; the rest is appended later,
// or never.
void begin_answer(SoupServerMessage* message, const std::string& page, std::size_t bytes) {
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
  soup_message_headers_set_content_type(headers, "text/html; charset=utf-8", nullptr);
  soup_message_headers_set_content_length(headers, static_cast<goffset>(page.size()));
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_server_message_set_status(message, 200, nullptr);
  soup_message_body_append(soup_server_message_get_response_body(message), SOUP_MEMORY_COPY,
                           page.data(), bytes);
}

// The application page (nav_app.html) grown to about `size` bytes by the lines of a sale
// before its script, so that a page cut short shows lines and has no script behind them.
// `head` goes into its head and `tail` after its script.
std::string grown_app_page(std::size_t size, const std::string& head = "",
                           const std::string& tail = "") {
  std::string page(embedded::wv_test_nav_app_text());
  const std::string title = "<title>app</title>";
  page.insert(page.find(title) + title.size(), head);
  page.insert(page.rfind("</body>"), tail);
  std::string lines;
  for (int n = 1; page.size() + lines.size() < size; ++n) {
    lines += "<p>Prek\u0117 " + std::to_string(n) + ": 1 x 2.50 EUR</p>\n";
  }
  page.insert(page.find("<body>") + 6, "\n" + lines);
  return page;
}

// The server's root and every other address but the page's are answered at once, with a
// body, as a server that is up: the injected script's checks succeed, and a page's requests
// bring bytes in while its document stands still.
void answer_small(SoupServerMessage* message) {
  const std::string body(2048, 'x');
  soup_server_message_set_status(message, 200, nullptr);
  soup_server_message_set_response(message, "text/plain", SOUP_MEMORY_COPY, body.data(),
                                   body.size());
}

// A page of the application whose server sends the first part of it and then holds the
// rest, as a server (or a proxy) that stalls in the middle of a page; the load that the
// failure document then makes is held until the test lets it go, and later ones get the page.
struct CutCase {
  const char* name;
  std::size_t size;  // of the page, about
  std::size_t sent;  // bytes sent before the stall: enough for the load to commit, or 90 %
  bool polls;        // the page asks its server for "/poll" every second meanwhile
};

void PrintTo(const CutCase& cut, std::ostream* out) {
  *out << cut.name;
}

struct CutServer {
  std::string page;
  std::size_t sent = 0;
  int requests = 0;  // of the page
  int polls = 0;
  gint64 cut_at = 0;  // when the first part went out
  SoupServerMessage* held_reload = nullptr;
};
CutServer cut_server;

void serve_cut(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer) {
  auto& server = cut_server;
  if (g_strcmp0(path, "/app.html") != 0) {
    if (g_strcmp0(path, "/poll") == 0) ++server.polls;
    answer_small(message);
    return;
  }
  switch (++server.requests) {
    case 1:
      begin_answer(message, server.page, server.sent);
      server.cut_at = g_get_monotonic_time();
      return;  // the rest never comes
    case 2:
      server.held_reload = message;
      soup_server_message_pause(message);
      return;
    default:
      answer_with(message, server.page);
  }
}

class StalledDocument : public ::testing::TestWithParam<CutCase> {};

TEST_P(StalledDocument, IsGivenUpLikeAConnectionFailureAndThePageComesBack) {
  EXPECT_EXIT(
      {
        const CutCase cut = GetParam();
        cut_server.page = grown_app_page(
            cut.size, cut.polls ? "<script>setInterval(() => fetch('/poll', { cache: 'no-store' })"
                                  ".then((r) => r.text()), 1000);</script>"
                                : "");
        cut_server.sent = cut.sent;
        static auto server = testing::start_https_server({});
        soup_server_add_handler(server.server, "/", serve_cut, nullptr, nullptr);
        static const std::string app_url = server.origin() + "/app.html";
        run_app(
            testing::test_context(testing::single_page_assets(embedded::wv_nav_plain()),
                                  server.origin()),
            [](ApplicationHandle& app, Window& window) {
              after_first_page(window, [app, window] {
                load(window, app_url);
                // The first part has committed: its lines are shown, without the script.
                poll_page(
                    window,
                    "String(document.querySelectorAll('p').length > 0 && document.title === 'app')",
                    [](const std::string& shown) { return shown == "true"; },
                    [app, window] {
                      expect_failure_document(
                          window, app_url,
                          [app, window] {
                            auto& c = checks();
                            const gint64 waited_ms =
                                (g_get_monotonic_time() - cut_server.cut_at) / 1000;
                            c.expect(waited_ms >= 19'500, "given up " + std::to_string(waited_ms) +
                                                              " ms after the page stalled");
                            if (GetParam().polls) {
                              c.expect(cut_server.polls >= 15,
                                       "the page polled " + std::to_string(cut_server.polls) +
                                           " times meanwhile");
                            }
                            // The failure document loads the page again, and that load is
                            // answered once it has reached the server.
                            testing::wait_until(
                                [] { return cut_server.held_reload != nullptr; },
                                [app, window] {
                                  answer_with(cut_server.held_reload, cut_server.page);
                                  soup_server_message_unpause(cut_server.held_reload);
                                  testing::on_page_report(window, [app](const Json& r) {
                                    checks().expect_json(r["href"], app_url, "the page came back");
                                    checks().expect_json(r["history"], 2, "no history entry added");
                                    checks().expect(
                                        cut_server.requests == 2,
                                        std::to_string(cut_server.requests) + " loads of the page");
                                    close_when_passed(app);
                                  });
                                },
                                "the failure document's load of the page");
                          },
                          45'000);
                    },
                    "the first part of the page");
              });
            });
      },
      ::testing::ExitedWithCode(0), "PASS");
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, StalledDocument,
    ::testing::Values(CutCase{"FourKilobytesCutOnceCommitted", 4096, 1300, false},
                      CutCase{"FourKilobytesCutAtNinetyPercent", 4096, 3686, false},
                      CutCase{"SixtyFourKilobytesCutOnceCommitted", 65536, 3300, false},
                      CutCase{"SixtyFourKilobytesCutAtNinetyPercent", 65536, 58982, false},
                      CutCase{"FourKilobytesCutWhileThePagePollsItsServer", 4096, 1300, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Documents that keep arriving, however slowly, or that have arrived whole while what they
// load is held, are never cut.
enum class Arrival { trickle, held_image, held_script };
struct ArrivalCase {
  const char* name;
  Arrival arrival;
};

void PrintTo(const ArrivalCase& arrival, std::ostream* out) {
  *out << arrival.name;
}

struct ArrivalServer {
  Arrival arrival = Arrival::trickle;
  std::string page;
  int requests = 0;  // of the page
};
ArrivalServer arrival_server;

// The first 1300 bytes at once, then 200 bytes every 2 s: a minute for the whole page.
constexpr std::size_t TRICKLE_FIRST = 1300;
constexpr std::size_t TRICKLE_STEP = 200;
constexpr std::size_t TRICKLE_SIZE = TRICKLE_FIRST + 30 * TRICKLE_STEP;

// Sends the page in steps, from a timer of the server's own; the message keeps how far it has
// gone.
void trickle(SoupServerMessage* message) {
  begin_answer(message, arrival_server.page, TRICKLE_FIRST);
  g_object_set_data_full(G_OBJECT(message), "at", new std::size_t(TRICKLE_FIRST),
                         [](gpointer at) { delete static_cast<std::size_t*>(at); });
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 2000,
      [](gpointer data) -> gboolean {
        auto* message = static_cast<SoupServerMessage*>(data);
        std::size_t& at = *static_cast<std::size_t*>(g_object_get_data(G_OBJECT(message), "at"));
        const std::string& page = arrival_server.page;
        const std::size_t step = std::min(TRICKLE_STEP, page.size() - at);
        soup_message_body_append(soup_server_message_get_response_body(message), SOUP_MEMORY_COPY,
                                 page.data() + at, step);
        soup_server_message_unpause(message);
        at += step;
        return at < page.size() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      g_object_ref(message), g_object_unref);
}

void serve_arrival(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*,
                   gpointer) {
  if (g_strcmp0(path, "/held.png") == 0 || g_strcmp0(path, "/held.js") == 0) {
    soup_server_message_pause(message);
    return;
  }
  if (g_strcmp0(path, "/app.html") != 0) {
    answer_small(message);
    return;
  }
  ++arrival_server.requests;
  if (arrival_server.arrival == Arrival::trickle) {
    trickle(message);
  } else {
    answer_with(message, arrival_server.page);
  }
}

class ArrivingDocument : public ::testing::TestWithParam<ArrivalCase> {};

TEST_P(ArrivingDocument, IsNeverCut) {
  EXPECT_EXIT(
      {
        const Arrival arrival = GetParam().arrival;
        arrival_server.arrival = arrival;
        arrival_server.page = arrival == Arrival::trickle ? grown_app_page(TRICKLE_SIZE)
                              : arrival == Arrival::held_image
                                  ? grown_app_page(4096, "", "<img src=\"/held.png\">")
                                  : grown_app_page(4096, "", "<script src=\"/held.js\"></script>");
        if (arrival == Arrival::trickle && arrival_server.page.size() > TRICKLE_SIZE + 64) {
          checks().fail_now("the trickled page is " + std::to_string(arrival_server.page.size()));
        }
        static auto server = testing::start_https_server({});
        soup_server_add_handler(server.server, "/", serve_arrival, nullptr, nullptr);
        static const std::string app_url = server.origin() + "/app.html";
        run_app(testing::test_context(testing::single_page_assets(embedded::wv_nav_plain()),
                                      server.origin()),
                [](ApplicationHandle& app, Window& window) {
                  static gint64 started = 0;
                  after_first_page(window, [window] {
                    started = g_get_monotonic_time();
                    load(window, app_url);
                  });
                  testing::on_page_report(window, [app, window](const Json& r) {
                    const gint64 arrived_ms = (g_get_monotonic_time() - started) / 1000;
                    checks().expect_json(r["href"], app_url, "the page arrived");
                    if (GetParam().arrival == Arrival::trickle) {
                      checks().expect(arrived_ms >= 58'000, "the page trickled in for " +
                                                                std::to_string(arrived_ms) + " ms");
                    }
                    // Well past the limit from the page's start, the page is still the same.
                    testing::wait_until(
                        [] { return g_get_monotonic_time() - started > 30'000'000; },
                        [app, window] {
                          expect_no_failure_document(window, "the page stays", [app] {
                            checks().expect(
                                arrival_server.requests == 1,
                                std::to_string(arrival_server.requests) + " loads of the page");
                            close_when_passed(app);
                          });
                        },
                        "thirty seconds", 40'000);
                  });
                });
      },
      ::testing::ExitedWithCode(0), "PASS");
}

INSTANTIATE_TEST_SUITE_P(Arrivals, ArrivingDocument,
                         ::testing::Values(ArrivalCase{"Trickling", Arrival::trickle},
                                           ArrivalCase{"WithAHeldImage", Arrival::held_image},
                                           ArrivalCase{"WithAHeldScript", Arrival::held_script}),
                         [](const auto& info) { return std::string(info.param.name); });

// "/first.html" and "/second.html" are held while `holding_pages`; the root is answered.
bool holding_pages = true;
std::vector<SoupServerMessage*> held_pages;

void serve_held_pages(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*,
                      gpointer) {
  if (g_strcmp0(path, "/app.html") == 0 ||
      (!holding_pages &&
       (g_strcmp0(path, "/first.html") == 0 || g_strcmp0(path, "/second.html") == 0))) {
    answer_app_page(message);
    return;
  }
  if (g_strcmp0(path, "/first.html") == 0 || g_strcmp0(path, "/second.html") == 0) {
    held_pages.push_back(message);
    g_signal_connect(message, "finished",
                     G_CALLBACK(+[](SoupServerMessage* done) { std::erase(held_pages, done); }),
                     nullptr);
    soup_server_message_pause(message);
    return;
  }
  answer_small(message);
}

// A load that replaces one still pending (a second link clicked while the first is held) has
// the whole limit of its own.
TEST_F(Navigation, ALoadThatReplacesAHeldOneHasTheWholeLimit) {
  EXPECT_EXIT(
      {
        static auto server = testing::start_https_server({});
        soup_server_add_handler(server.server, "/", serve_held_pages, nullptr, nullptr);
        static const std::string app_url = server.origin() + "/app.html";
        static const std::string second_url = server.origin() + "/second.html";
        run_app(testing::test_context(testing::single_page_assets(embedded::wv_nav_plain()),
                                      server.origin()),
                [](ApplicationHandle& app, Window& window) {
                  load(window, app_url);
                  static int step = 0;
                  testing::on_page_report(window, [app, window](const Json& r) {
                    if (step++ > 0) {
                      checks().expect_json(r["href"], second_url, "the second page came");
                      close_when_passed(app);
                      return;
                    }
                    // From a page of the application, which the view still names while the page's
                    // own navigations start.
                    run_js(window, "location.href = '/first.html'");
                    const gint64 first_at = g_get_monotonic_time();
                    testing::wait_until(
                        [first_at] { return g_get_monotonic_time() - first_at > 15'000'000; },
                        [app, window] {
                          static const gint64 second_at = g_get_monotonic_time();
                          run_js(window, "location.href = '/second.html'");
                          expect_failure_document(
                              window, second_url,
                              [] {
                                const gint64 waited_ms =
                                    (g_get_monotonic_time() - second_at) / 1000;
                                checks().expect(waited_ms >= 19'500,
                                                "the second load was given up after " +
                                                    std::to_string(waited_ms) + " ms");
                                holding_pages = false;
                                for (SoupServerMessage* held : std::vector(held_pages)) {
                                  answer_app_page(held);
                                  soup_server_message_unpause(held);
                                }
                              },
                              40'000);
                        },
                        "fifteen seconds", 20'000);
                  });
                });
      },
      ::testing::ExitedWithCode(0), "PASS");
}

// "/to?mail" and "/to?tel" send the browser on to a mail or a phone address.
void serve_redirect(SoupServer*, SoupServerMessage* message, const char*, GHashTable*,
                    gpointer data) {
  auto& redirected = *static_cast<std::vector<std::string>*>(data);
  const char* to = g_uri_get_query(soup_server_message_get_uri(message));
  redirected.emplace_back(to != nullptr ? to : "");
  soup_server_message_set_redirect(
      message, 302, g_strcmp0(to, "mail") == 0 ? "mailto:kasa@example.com" : "tel:+37000000003");
}

TEST_F(Navigation, AnAddressThatTheServerRedirectsToMailOrPhoneOpensOnlyAfterAClick) {
  EXPECT_EXIT(
      {
        static std::vector<std::string> redirected;
        auto server = testing::start_https_server(
            {{"/redirects.html", std::string(embedded::wv_test_nav_redirects_text())}});
        soup_server_add_handler(server.server, "/to", serve_redirect, &redirected, nullptr);
        static const std::string page_url = server.origin() + "/redirects.html";
        static std::vector<std::string> opened;
        run_app(
            testing::test_context(testing::single_page_assets(embedded::wv_nav_plain()),
                                  server.origin()),
            [](ApplicationHandle& app, Window& window) {
              open_links(window, page_url, [app, window] {
                // The page's own timer goes to the phone redirect, without a click.
                after_holding(
                    [] { return redirected.size() == 1; }, 1000,
                    [app, window] {
                      checks().expect(opened.empty(),
                                      "opened without a click: " + Json(opened).dump());
                      testing::click(window, 170, 40);
                      after_holding(
                          [] { return !opened.empty(); }, 1000,
                          [app, window] {
                            checks().expect_json(redirected, {"tel", "mail"}, "the redirects");
                            checks().expect(
                                opened == std::vector<std::string>{"mailto:kasa@example.com"},
                                "opened after the click: " + Json(opened).dump());
                            poll_page(
                                window, "pageState()",
                                [](const std::string& text) {
                                  checks().expect_json(
                                      Json::parse(text, nullptr, false),
                                      {{"kept", "state"}, {"href", page_url}, {"added", 0}},
                                      "the page keeps its state");
                                  return true;
                                },
                                [app] { close_when_passed(app); }, "the page's state");
                          },
                          "the click's address to be opened");
                    },
                    "the page's redirect without a click");
              });
            },
            &opened);
      },
      ::testing::ExitedWithCode(0), "PASS");
}

// "/resets.html" fails every time, while the server's root answers: dropped without an
// answer, or cut off once the first part of the page has gone out (which commits it).
struct ResetCase {
  const char* name;
  bool after_the_first_part;
};

void PrintTo(const ResetCase& reset, std::ostream* out) {
  *out << reset.name;
}

int resets = 0;
int probes = 0;

void serve_reset(SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer data) {
  ++resets;
  if (!static_cast<const ResetCase*>(data)->after_the_first_part) {
    drop_connection(message);
    return;
  }
  static const std::string page = grown_app_page(4096);
  begin_answer(message, page, 1300);
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 300,
      [](gpointer message) {
        drop_connection(static_cast<SoupServerMessage*>(message));
        return G_SOURCE_REMOVE;
      },
      g_object_ref(message), g_object_unref);
}

void count_probe(SoupServer*, SoupServerMessage* message, gpointer) {
  if (g_strcmp0(soup_server_message_get_method(message), "HEAD") == 0) ++probes;
}

class FailingAddress : public ::testing::TestWithParam<ResetCase> {};

TEST_P(FailingAddress, IsLoadedAgainLessAndLessOften) {
  EXPECT_EXIT(
      {
        static const ResetCase reset = GetParam();
        static auto server = testing::start_https_server({});
        soup_server_add_handler(server.server, "/resets.html", serve_reset,
                                const_cast<ResetCase*>(&reset), nullptr);
        g_signal_connect(server.server, "request-read", G_CALLBACK(count_probe), nullptr);
        static const std::string resets_url = server.origin() + "/resets.html";
        run_app(testing::test_context(testing::single_page_assets(embedded::wv_nav_plain()),
                                      server.origin()),
                [](ApplicationHandle& app, Window& window) {
                  load(window, resets_url);
                  static const gint64 started = g_get_monotonic_time();
                  testing::wait_until([] { return g_get_monotonic_time() - started >= 20'000'000; },
                                      [app, window] {
                                        // Loads at once, at once again, then after 1, 2, 4 and 8 s:
                                        // six or seven, each of which libsoup may send twice, as it
                                        // tries a request again on a new connection when a
                                        // kept-alive one is closed on it. A page that committed
                                        // before it broke off counts as failed like one that never
                                        // came.
                                        checks().expect(resets >= 3 && resets <= 16 && probes <= 10,
                                                        std::to_string(resets) + " loads and " +
                                                            std::to_string(probes) +
                                                            " probes in 20 s");
                                        expect_failure_document(window, resets_url,
                                                                [app] { close_when_passed(app); });
                                      },
                                      "twenty seconds", 30'000);
                });
      },
      ::testing::ExitedWithCode(0), "PASS");
}

INSTANTIATE_TEST_SUITE_P(Resets, FailingAddress,
                         ::testing::Values(ResetCase{"DroppedWithoutAnAnswer", false},
                                           ResetCase{"CutOffAfterTheFirstPart", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolmi::platform::webview
