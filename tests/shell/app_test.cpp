// The real program under Xvfb (with openbox as the window manager): window `main` opened from
// the saved window state, the state written on resize, move and close, the exit statuses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "app_harness.hpp"
#include "config/app_context.hpp"
#include "platform/webview/webview.hpp"
#include "shell/core/window_state.hpp"
#include "shell/main_window.hpp"
#include "temp_folder.hpp"

namespace tolmi::test {
namespace {

namespace fs = std::filesystem;
namespace webview = platform::webview;
using namespace std::chrono_literals;

constexpr const char* TITLE = "TOLMI Dervinta";
const std::string PROGRAM = std::string(TOLMI_BINARY_DIR) + "/tolmi-dervinta";

struct Geometry {
  int client_x = 0;  // the content window's top-left on the screen
  int client_y = 0;
  int width = 0;
  int height = 0;
};

int field(const std::string& text, const std::string& label) {
  std::smatch match;
  if (!std::regex_search(text, match, std::regex(label + ":\\s+(-?[0-9]+)"))) return -1;
  return std::stoi(match[1]);
}

class AppTest : public ::testing::Test {
 protected:
  TempFolder temp;
  XServer x_server;
  std::optional<ChildProcess> window_manager;
  std::optional<ChildProcess> program;
  Environment env;
  fs::path state_file;

  void SetUp() override {
    for (const char* dir : {"home", "data", "cache", "config"})
      fs::create_directories(temp.path() / dir);
    env = {{"PATH", "/usr/bin:/bin"},
           {"DISPLAY", x_server.display()},
           {"HOME", (temp.path() / "home").string()},
           {"XDG_DATA_HOME", (temp.path() / "data").string()},
           {"XDG_CACHE_HOME", (temp.path() / "cache").string()},
           {"XDG_CONFIG_HOME", (temp.path() / "config").string()}};
    state_file = temp.path() / "data" / "lt.tolmi.dervinta" / "window-state.json";
    window_manager.emplace(std::vector<std::string>{"openbox", "--sm-disable"}, env);
    // openbox has taken over once it answers as the EWMH window manager.
    ASSERT_TRUE(wait_until([&] {
      return run_tool({"wmctrl", "-m"}, env).status == 0;
    })) << "openbox did not start";
  }

  void store(const std::string& text) {
    fs::create_directories(state_file.parent_path());
    std::ofstream(state_file, std::ios::binary) << text;
  }

  void start(std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.begin(), PROGRAM);
    program.emplace(arguments, env, (temp.path() / "program.log").string());
  }

  std::string log() const { return read_text_file((temp.path() / "program.log").string()); }

  std::optional<Geometry> geometry() {
    auto info = run_tool({"xwininfo", "-name", TITLE}, env);
    if (info.status != 0) return std::nullopt;
    Geometry g{field(info.output, "Absolute upper-left X"),
               field(info.output, "Absolute upper-left Y"), field(info.output, "Width"),
               field(info.output, "Height")};
    if (info.output.find("IsViewable") == std::string::npos) return std::nullopt;
    return g;
  }

  // The window manager's frame around the content: left and top extents.
  std::pair<int, int> frame_extents() {
    auto extents = run_tool({"xprop", "-name", TITLE, "_NET_FRAME_EXTENTS"}, env);
    std::smatch match;
    if (!std::regex_search(extents.output, match,
                           std::regex("= ([0-9]+), ([0-9]+), ([0-9]+), ([0-9]+)"))) {
      return {0, 0};
    }
    return {std::stoi(match[1]), std::stoi(match[3])};
  }

  bool maximised() {
    auto state = run_tool({"xprop", "-name", TITLE, "_NET_WM_STATE"}, env);
    return state.output.find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos &&
           state.output.find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos;
  }

  Geometry wait_for_window() {
    std::optional<Geometry> g;
    EXPECT_TRUE(wait_until([&] { return (g = geometry()).has_value(); }))
        << "window did not appear; program output:\n"
        << log();
    return g.value_or(Geometry{});
  }

  std::optional<shell::WindowState> stored_state() {
    auto read = shell::read_window_state_file(state_file);
    if (!read) return std::nullopt;
    return *read;
  }

  // The shell hands window events to the handler only once the new window has settled: the
  // window manager has mapped it, carried out a start-up maximise and then left it alone for
  // a second. Events before that belong to the window's creation and must not save.
  static void wait_for_settled_window() { std::this_thread::sleep_for(4500ms); }

  // Asks the window to close as its close button does and waits for the program's end.
  std::optional<int> close_and_wait() {
    EXPECT_EQ(run_tool({"wmctrl", "-c", TITLE}, env).status, 0);
    return program->wait_for_exit(60s);
  }
};

TEST_F(AppTest, WithoutSavedStateOpensAt1400x900AndClosingSavesAndExitsZero) {
  start({"--ignored", "argument"});  // the program reads no command line of its own
  const Geometry g = wait_for_window();
  EXPECT_EQ(g.width, 1400);
  EXPECT_EQ(g.height, 900);
  EXPECT_FALSE(maximised());
  wait_for_settled_window();
  EXPECT_FALSE(fs::exists(state_file)) << "opening the window wrote the state";

  EXPECT_EQ(close_and_wait(), 0) << log();
  auto saved = stored_state();
  ASSERT_TRUE(saved.has_value()) << read_text_file(state_file.string());
  EXPECT_EQ(saved->width, 1400.0);
  EXPECT_EQ(saved->height, 900.0);
  EXPECT_FALSE(saved->maximized);
  EXPECT_TRUE(saved->x && saved->y);
}

TEST_F(AppTest, SavedSizeAndPositionAreAppliedAndResizeAndMoveAreSaved) {
  store(R"({"width":900,"height":700,"x":120,"y":80,"maximized":false})");
  start();
  const Geometry g = wait_for_window();
  const auto [left, top] = frame_extents();
  EXPECT_EQ(g.width, 900);
  EXPECT_EQ(g.height, 700);
  EXPECT_EQ(g.client_x - left, 120);
  EXPECT_EQ(g.client_y - top, 80);
  wait_for_settled_window();

  // A move writes the file.
  ASSERT_EQ(run_tool({"wmctrl", "-r", TITLE, "-e", "0,300,200,-1,-1"}, env).status, 0);
  EXPECT_TRUE(wait_until([&] {
    auto s = stored_state();
    return s && s->x == 300.0 && s->y == 200.0;
  })) << read_text_file(state_file.string());

  // A resize writes the file.
  ASSERT_EQ(run_tool({"wmctrl", "-r", TITLE, "-e", "0,-1,-1,1000,750"}, env).status, 0);
  EXPECT_TRUE(wait_until([&] {
    auto s = stored_state();
    return s && s->width == 1000.0 && s->height == 750.0;
  })) << read_text_file(state_file.string());

  EXPECT_EQ(close_and_wait(), 0) << log();
  EXPECT_EQ(stored_state(), (shell::WindowState{1000.0, 750.0, 300.0, 200.0, false}))
      << read_text_file(state_file.string());
}

TEST_F(AppTest, SavedMaximisedStateOpensMaximisedWithoutRewritingTheFile) {
  const std::string text = R"({"width":900,"height":700,"x":120,"y":80,"maximized":true})";
  store(text);
  struct stat before {};
  ASSERT_EQ(::stat(state_file.c_str(), &before), 0);

  start();
  wait_for_window();
  EXPECT_TRUE(wait_until([&] { return maximised(); })) << log();
  // Late events of the start-up time may not save either.
  wait_for_settled_window();
  struct stat after {};
  ASSERT_EQ(::stat(state_file.c_str(), &after), 0);
  EXPECT_EQ(read_text_file(state_file.string()), text);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // Closing while maximised keeps the stored size and position.
  EXPECT_EQ(close_and_wait(), 0) << log();
  EXPECT_EQ(stored_state(), (shell::WindowState{900.0, 700.0, 120.0, 80.0, true}))
      << read_text_file(state_file.string());
}

TEST_F(AppTest, AnOversizedSavedSizeStillOpensTheWindow) {
  // The loader sets no upper bound on the size, so the window must be built from any size.
  store(R"({"width":200000,"height":1e9,"maximized":false})");
  start();
  const Geometry g = wait_for_window();
  EXPECT_GT(g.width, 1400);
  EXPECT_GT(g.height, 900);
  EXPECT_EQ(close_and_wait(), 0) << log();
}

TEST_F(AppTest, WithoutADisplayTheBuildFailsWithStatus101) {
  env.erase("DISPLAY");
  start();
  EXPECT_EQ(program->wait_for_exit(60s), 101);
  EXPECT_NE(log().find("Failed to run the application: "), std::string::npos) << log();
  EXPECT_FALSE(fs::exists(state_file));
}

// The set-up step's error path inside the real shell: a second set-up finds window `main`
// already built, and the process stops with the shell's fatal text and status 101.
TEST(SetupDeathTest, ABuildErrorOfTheSetUpStepStopsTheProcessWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempFolder temp;
  XServer x_server;
  ::setenv("DISPLAY", x_server.display().c_str(), 1);
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
    ::setenv(name, temp.path().c_str(), 1);
  }
  auto run = [] {
    auto context = config::build_app_context(config::embedded_assets());
    if (!context) std::exit(2);
    auto builder = webview::shell_builder_default();
    webview::set_setup_hook(builder, [](webview::ApplicationHandle& app) {
      if (auto first = shell::setup_main_window(app); !first) std::exit(3);
      return shell::setup_main_window(app);
    });
    webview::build_and_run_app(std::move(builder), std::move(*context));
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(101),
              "^Failed to setup app: error encountered during setup hook: a window with the "
              "label `main` already exists\n");
}

}  // namespace
}  // namespace tolmi::test
