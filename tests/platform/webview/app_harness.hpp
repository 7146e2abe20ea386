#pragma once
// What the web-view application tests share: a display of their own (Xvfb with openbox), a
// local HTTPS server playing the remote application, the application context for a
// localhost origin, and the checks a test's child process makes before it ends.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <libsoup/soup.h>
#include <nlohmann/json.hpp>

#include "config/app_context.hpp"
#include "platform/webview/app_core.hpp"
#include "platform/webview/webview.hpp"

namespace tolmi::platform::webview::testing {

// Starts Xvfb (-displayfd) and openbox once per test executable, and points DISPLAY and the
// XDG folders at them. A failure to start fails every test.
void install_display_environment();

// Serves `pages` (path to HTML) over HTTPS on a free port of localhost with the test
// certificate, or with a certificate for localhost that the test build does not trust. Runs
// on the thread's main loop.
struct HttpsServer {
  SoupServer* server = nullptr;
  int port = 0;
  std::string origin() const { return "https://localhost:" + std::to_string(port); }
};
HttpsServer start_https_server(std::map<std::string, std::string> pages, bool trusted = true);

// The shell settings that trust the test certificate for localhost.
ShellSettings test_shell_settings();

// The program's context with `assets` and the remote grants for `remote_origin`.
config::ApplicationContext test_context(config::AssetTable assets,
                                        const std::string& remote_origin);

// A table with one Brotli-compressed asset at "/index.html".
config::AssetTable single_page_assets(std::span<const unsigned char> brotli_page);

// Checks made in the child process. finish() prints "PASS" or the failures and ends the
// process: 0 after a pass (or with `close` the window's close ends it), 1 otherwise.
class Checks {
 public:
  void expect(bool ok, const std::string& what);
  void expect_json(const nlohmann::json& actual, const nlohmann::json& expected,
                   const std::string& what);
  bool passed() const { return failures_.empty(); }
  [[noreturn]] void fail_now(const std::string& what);
  void report();  // prints PASS or the failures, ends the process on failure

 private:
  std::vector<std::string> failures_;
};

Checks& checks();

// The web view of a window (tests reach into the shell for it).
WebKitWebView* view_of(const Window& window);

// Calls `step` with the page's report each time the page sets its title to "DONE:<json>".
void on_page_report(const Window& window, std::function<void(const nlohmann::json&)> step);

// Real input through the X server (XTest), as a keyboard or a mouse gives it; the window is
// raised and its web view focused first. press_keys presses the keys in order and releases
// them in the reverse order; a key is named by an X keysym name it types ("Control_L", "F5",
// "r") or, in angle brackets, by its XKB key name, which stands for its place on the keyboard
// whatever the layout types with it ("<AD04>", where QWERTY has R). click moves the pointer
// to (x, y) of the web view, in its pixels, and presses and releases `button` (1 the primary
// button, 8 and 9 the mouse's back and forward buttons).
void press_keys(const Window& window, const std::vector<std::string>& keys);
void click(const Window& window, int x, int y, unsigned button = 1);

// Gives the display the keyboard layouts `layouts` ("us,ru", one group each) with `variants`
// ("" or, say, "dvorak") through setxkbmap, and locks group `group` (0 the first). Fails the
// test when that cannot be done. The display keeps the layout until it is changed again or
// the X server resets, which Xvfb does when its last client leaves (openbox stays).
void use_keyboard_layout(const std::string& layouts, const std::string& variants, int group);

// Polls `condition` every 50 ms; calls `then` once it holds, or fails after `timeout_ms`.
void wait_until(std::function<bool()> condition, std::function<void()> then,
                const std::string& what, int timeout_ms = 30000);

// Ends the child with a failure when the scenario has not finished in time.
void start_watchdog(int seconds = 90);

// What a test's application holds beside the shell's defaults.
struct TestApp {
  CommandHandler commands;       // the application's own commands
  std::optional<Plugin> opener;  // replaces the default URL opener when given
  std::string init_script;       // run at the start of every document of "main", when given
  int watchdog_seconds = 90;
};

// Runs the shell with `app` and a set-up step that opens window "main" (title "test",
// 800 x 600) on the local page and then calls `started`. The loop ends the process.
[[noreturn]] void run_main_window(config::ApplicationContext context, TestApp app,
                                  std::function<void(ApplicationHandle&, Window&)> started);

// Reports the checks (a failure ends the process here with status 1), then closes window
// "main", whose close ends the run with status 0.
void close_when_passed(const ApplicationHandle& app);

}  // namespace tolmi::platform::webview::testing
