/*
 * Gives the web-view tests a display, an HTTPS page server, an application context and one
 * process-wide set of checks. DisplayEnvironment is registered as a gtest global environment, so
 * its SetUp starts Xvfb and openbox and points DISPLAY and the XDG folders at them before any test
 * runs, and its TearDown stops them. Inside a test's child process, run_main_window builds the
 * shell with the test's commands and a set-up hook that opens window "main". After that,
 * on_page_report and wait_until drive the scenario from the GLib main loop. The single Checks from
 * checks() collects failures until report or fail_now ends the process.
 */
#include "app_harness.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/webview/app_core.hpp"

// Passed to posix_spawnp so that spawned programs get the current environment, including the
// DISPLAY that SetUp sets before it starts openbox and xprop.
extern char** environ;

namespace tolmi::platform::webview::testing {
namespace {

// Starts a program with its output discarded; open descriptors are inherited.
pid_t spawn(const std::vector<std::string>& arguments) {
  // The pointers come from c_str of `arguments`, so they stay valid only while the caller's vector
  // lives; posix_spawn needs the nullptr at the end.
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only the exit status of a spawned program is used, so its stdout and stderr go to /dev/null.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawnp searches PATH for argv[0]; when it fails, -1 is returned, which every caller
  // checks for with `> 0`.
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Xvfb and openbox for the whole executable; they go when it exits.
class DisplayEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // With -displayfd, Xvfb writes the number of the display it chose to fds[1], which it inherits
    // because spawn keeps open descriptors.
    xvfb_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1600x1200x24",
                   "-nolisten", "tcp"});
    // The parent closes its copy of the write end so that the read loop sees end-of-file if Xvfb
    // exits without writing, instead of blocking forever.
    close(fds[1]);
    ASSERT_GT(xvfb_, 0) << "Xvfb cannot be started (package xvfb)";
    std::string number;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not report a display";
    setenv("DISPLAY", (":" + number).c_str(), 1);

    openbox_ = spawn({"openbox"});
    ASSERT_GT(openbox_, 0) << "openbox cannot be started (package openbox)";
    // The window manager is up once it has set its check window on the root window.
    bool managed = false;
    // Polls at most 200 times with 50 ms between tries, which is about 10 seconds plus the time
    // each xprop probe takes.
    for (int i = 0; i < 200 && !managed; ++i) {
      pid_t probe = spawn({"sh", "-c", "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q window"});
      int status = 0;
      waitpid(probe, &status, 0);
      // A probe that could not be spawned (pid -1) counts as not managed, so the loop simply tries
      // again.
      managed = probe > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
      if (!managed) usleep(50000);
    }
    ASSERT_TRUE(managed) << "openbox did not start managing the display";

    // mkdtemp rewrites the XXXXXX in this writable array in place, so the name is copied into
    // folder_ only after it succeeds.
    char folder[] = "/tmp/tolmi-webview-test-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    // WebKit's data, cache and configuration then land in the temporary folder, which TearDown
    // removes.
    setenv("XDG_DATA_HOME", (folder_ + "/data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (folder_ + "/cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (folder_ + "/config").c_str(), 1);
  }

  void TearDown() override {
    // Stops openbox before Xvfb, the X server it is a client of, and reaps each process so that
    // none is left behind.
    for (pid_t pid : {openbox_, xvfb_}) {
      if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
      }
    }
    if (!folder_.empty()) {
      pid_t remove = spawn({"rm", "-rf", folder_});
      if (remove > 0) waitpid(remove, nullptr, 0);
    }
  }

 private:
  pid_t xvfb_ = -1;
  pid_t openbox_ = -1;
  std::string folder_;
};

// `data` is the page map that start_https_server hands to the handler; a path is matched exactly,
// and any other path gets 404.
void serve_page(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*,
                gpointer data) {
  const auto& pages = *static_cast<std::map<std::string, std::string>*>(data);
  auto found = pages.find(path);
  if (found == pages.end()) {
    soup_server_message_set_status(message, 404, nullptr);
    return;
  }
  soup_server_message_set_status(message, 200, nullptr);
  // SOUP_MEMORY_COPY copies the body, so the response does not depend on the map's string staying
  // put.
  soup_server_message_set_response(message, "text/html; charset=utf-8", SOUP_MEMORY_COPY,
                                   found->second.data(), found->second.size());
}

}  // namespace

void install_display_environment() {
  ::testing::AddGlobalTestEnvironment(new DisplayEnvironment());
}

HttpsServer start_https_server(std::map<std::string, std::string> pages, bool trusted) {
  GError* error = nullptr;
  // The trusted pair matches what test_shell_settings trusts; the untrusted pair lets a test see a
  // certificate for localhost being refused.
  GTlsCertificate* certificate =
      trusted ? g_tls_certificate_new_from_files(TOLMI_TEST_CERTIFICATE, TOLMI_TEST_KEY, &error)
              : g_tls_certificate_new_from_files(TOLMI_UNTRUSTED_CERTIFICATE, TOLMI_UNTRUSTED_KEY,
                                                 &error);
  // fail_now never returns, so `error` is read only on the failure path, where the call has set
  // it.
  if (certificate == nullptr) checks().fail_now(std::string("test certificate: ") + error->message);
  HttpsServer server;
  server.server = soup_server_new("tls-certificate", certificate, nullptr);
  g_object_unref(certificate);
  soup_server_add_handler(server.server, nullptr, serve_page,
                          new std::map<std::string, std::string>(std::move(pages)), nullptr);
  // Port 0 lets the system pick a free port; the real port is then read back from the server's
  // first URI.
  if (!soup_server_listen_local(server.server, 0,
                                static_cast<SoupServerListenOptions>(SOUP_SERVER_LISTEN_HTTPS |
                                                                     SOUP_SERVER_LISTEN_IPV4_ONLY),
                                &error)) {
    checks().fail_now(std::string("HTTPS server: ") + error->message);
  }
  GSList* uris = soup_server_get_uris(server.server);
  if (uris != nullptr) server.port = g_uri_get_port(static_cast<GUri*>(uris->data));
  // Every URI in the list is unreffed and the list is freed, whether or not a port was read from
  // it.
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  if (server.port <= 0) checks().fail_now("HTTPS server has no port");
  return server;
}

ShellSettings test_shell_settings() {
  // Trusts the same test certificate that start_https_server uses when `trusted` is true, for the
  // host localhost.
  return {TOLMI_TEST_CERTIFICATE, "localhost"};
}

config::ApplicationContext test_context(config::AssetTable assets,
                                        const std::string& remote_origin) {
  config::ContextValues values;
  values.remote_pattern = remote_origin + "/*";
  auto context = config::build_app_context(std::move(assets), values);
  if (!context) checks().fail_now("context: " + context.error());
  return std::move(*context);
}

config::AssetTable single_page_assets(std::span<const unsigned char> brotli_page) {
  config::AssetTable assets;
  assets.insert("/index.html", brotli_page);
  return assets;
}

void Checks::expect(bool ok, const std::string& what) {
  if (!ok) failures_.push_back(what);
}

void Checks::expect_json(const nlohmann::json& actual, const nlohmann::json& expected,
                         const std::string& what) {
  if (actual != expected) {
    // The message shows both values as compact JSON, so a mismatch can be read from the child's
    // stderr.
    failures_.push_back(what + ": got " + actual.dump() + ", expected " + expected.dump());
  }
}

void Checks::fail_now(const std::string& what) {
  failures_.push_back(what);
  report();
  // std::_Exit skips destructors and atexit handlers and does not flush stdio, which is why report
  // flushes stderr itself.
  std::_Exit(1);
}

// On a pass, prints PASS (the text EXPECT_EXIT looks for) and returns, leaving the process running
// so that a window close can end it with 0.
void Checks::report() {
  if (failures_.empty()) {
    std::fprintf(stderr, "PASS\n");
    std::fflush(stderr);
    return;
  }
  for (const auto& failure : failures_) std::fprintf(stderr, "FAILED: %s\n", failure.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

Checks& checks() {
  // A function-local static, so every callback in the child process adds to the same list of
  // failures.
  static Checks instance;
  return instance;
}

WebKitWebView* view_of(const Window& window) {
  return window.core()->view;
}

void on_page_report(const Window& window, std::function<void(const nlohmann::json&)> step) {
  // The step is kept on the heap because it must outlive this call and be reached from the C
  // signal callback.
  auto* callback = new std::function<void(const nlohmann::json&)>(std::move(step));
  g_signal_connect(view_of(window), "notify::title",
                   G_CALLBACK(+[](WebKitWebView* view, GParamSpec*, gpointer data) {
                     const char* title = webkit_web_view_get_title(view);
                     // Every title change fires this callback, so titles without the "DONE:"
                     // prefix are ignored and a page may report several times.
                     if (title == nullptr || !g_str_has_prefix(title, "DONE:")) return;
                     // title + 5 skips the 5 characters of "DONE:": "DONE:{\"a\":1}" parses
                     // {"a":1}. Parsing without exceptions yields a discarded value on bad JSON.
                     auto report = nlohmann::json::parse(title + 5, nullptr, false);
                     if (report.is_discarded()) checks().fail_now(std::string("report: ") + title);
                     // A report that carries a "crashed" key ends the run at once instead of
                     // reaching the step.
                     if (report.contains("crashed")) checks().fail_now("page: " + report.dump());
                     (*static_cast<std::function<void(const nlohmann::json&)>*>(data))(report);
                   }),
                   callback);
}

void wait_until(std::function<bool()> condition, std::function<void()> then,
                const std::string& what, int timeout_ms) {
  struct Wait {
    std::function<bool()> condition;
    std::function<void()> then;
    std::string what;
    gint64 deadline;
  };
  // The deadline is in microseconds: the default 30000 ms gives now + 30,000,000.
  auto* wait = new Wait{std::move(condition), std::move(then), what,
                        g_get_monotonic_time() + gint64{timeout_ms} * 1000};
  g_timeout_add(
      50,
      [](gpointer data) -> gboolean {
        auto* wait = static_cast<Wait*>(data);
        // The condition is checked before the deadline, so a condition that holds on the last tick
        // still passes.
        if (wait->condition()) {
          // `then` is moved out before `wait` is deleted, because calling it may schedule further
          // waits and must not depend on the freed block.
          auto then = std::move(wait->then);
          delete wait;
          then();
          return G_SOURCE_REMOVE;
        }
        // fail_now ends the process, so a timed-out wait never returns G_SOURCE_CONTINUE.
        if (g_get_monotonic_time() > wait->deadline) checks().fail_now("timed out: " + wait->what);
        return G_SOURCE_CONTINUE;
      },
      wait);
}

void start_watchdog(int seconds) {
  // The lambda returns nothing because fail_now is noreturn; the watchdog is never removed, so the
  // scenario must end the process before it fires.
  g_timeout_add_seconds(
      static_cast<guint>(seconds),
      [](gpointer) -> gboolean { checks().fail_now("the scenario did not finish in time"); },
      nullptr);
}

void run_main_window(config::ApplicationContext context, TestApp app,
                     std::function<void(ApplicationHandle&, Window&)> started) {
  // Started before the shell runs, so a set-up that hangs also fails after app.watchdog_seconds.
  start_watchdog(app.watchdog_seconds);
  AppBuilder builder = shell_builder_default();
  // The test's opener is registered only when given; otherwise the builder keeps the default from
  // shell_builder_default.
  if (app.opener) register_plugin(builder, std::move(*app.opener));
  set_command_handler(builder, std::move(app.commands));
  set_setup_hook(builder,
                 [script = std::move(app.init_script),
                  started](ApplicationHandle& handle) -> std::expected<void, ShellError> {
                   // The hook runs before any window exists, and this check holds the shell to
                   // that order.
                   checks().expect(handle.windows().empty(),
                                   "no window exists when the set-up runs");
                   WindowBuilder window_builder(handle, "main", "/");
                   window_builder.title("test").inner_size(800, 600);
                   if (!script.empty()) window_builder.init_script(script);
                   auto window = window_builder.build();
                   // A failed build is returned as the hook's error, which stops the run, and
                   // `started` is then never called.
                   if (!window) return std::unexpected(window.error());
                   started(handle, *window);
                   return {};
                 });
  build_and_run_app(std::move(builder), std::move(context), test_shell_settings());
}

void close_when_passed(const ApplicationHandle& app) {
  // A failure ends the process here with status 1 before any close; on a pass, closing "main" lets
  // the run end with 0.
  checks().report();
  if (auto window = app.get_window("main")) {
    checks().expect(static_cast<bool>(window->close()), "close");
  }
}

}  // namespace tolmi::platform::webview::testing
