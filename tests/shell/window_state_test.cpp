/*
 * Tests the shell's window-state store: writing and reading a WindowState as text, the limits
 * applied on load, and how a save turns physical window pixels into stored values. It also covers
 * what a save does when a window query fails and which main-window events trigger a save. A
 * FakeWindow answers every WindowQueries call from an optional field, so a test makes a query fail
 * by clearing that field. The WindowStateFile fixture points the fake's data folder into a fresh
 * temporary folder. Its store and stored helpers write and read the state file directly, without
 * going through the code under test.
 */
#include "shell/core/window_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/json/json.hpp"
#include "temp_folder.hpp"

namespace tolmi::shell {
namespace {

namespace fs = std::filesystem;

// Window `main` as a save sees it: every query answers from a field, or fails when unset.
struct FakeWindow : WindowQueries {
  // Unset until SetUp fills it; a test resets it to make the data folder unknown.
  std::optional<fs::path> data_dir;
  // The defaults describe a 1400 by 900 window at scale 1.0, not maximised. Position stays unset,
  // so its query fails unless a test sets it.
  std::optional<double> scale = 1.0;
  std::optional<bool> maximized = false;
  std::optional<PhysicalSize> size = PhysicalSize{1400, 900};
  std::optional<PhysicalPosition> position;

  // An empty optional becomes the error "query failed", so resetting any field is how a test makes
  // that one query fail.
  template <typename T>
  static std::expected<T, std::string> answer(const std::optional<T>& value) {
    if (value) return *value;
    return std::unexpected(std::string("query failed"));
  }
  std::expected<fs::path, std::string> app_data_dir() const override { return answer(data_dir); }
  std::expected<double, std::string> scale_factor() const override { return answer(scale); }
  std::expected<bool, std::string> is_maximized() const override { return answer(maximized); }
  std::expected<PhysicalSize, std::string> inner_size() const override { return answer(size); }
  std::expected<PhysicalPosition, std::string> outer_position() const override {
    return answer(position);
  }
};

class WindowStateFile : public ::testing::Test {
 protected:
  test::TempFolder temp;
  FakeWindow window;
  fs::path file;

  void SetUp() override {
    // The folder need not exist yet: store creates it, and the save tests expect a save to create
    // it too.
    window.data_dir = temp.path() / "lt.tolmi.dervinta";
    file = *window.data_dir / "window-state.json";
  }
  void store(const std::string& text) {
    fs::create_directories(*window.data_dir);
    // Binary mode keeps bytes such as a byte-order mark or a NUL exactly as given, so the load
    // cases see the raw text.
    std::ofstream(file, std::ios::binary) << text;
  }
  // Reads the whole file back byte for byte; a missing file reads as an empty string.
  std::string stored() const {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

// Builds the exact text a write is expected to give. It has seven lines and a two-space indent,
// with fields in the order width, height, x, y, maximized. Values are inserted verbatim and there
// is no trailing line feed.
std::string layout(const std::string& width, const std::string& height, const std::string& x,
                   const std::string& y, const std::string& maximized) {
  return "{\n  \"width\": " + width + ",\n  \"height\": " + height + ",\n  \"x\": " + x +
         ",\n  \"y\": " + y + ",\n  \"maximized\": " + maximized + "\n}";
}

TEST_F(WindowStateFile, PathIsTheFileInTheDataFolderOrNone) {
  EXPECT_EQ(window_state_path(window), file);
  window.data_dir.reset();
  EXPECT_EQ(window_state_path(window), std::nullopt);
}

TEST(WindowStateText, WritesSevenLinesInFieldOrderAndReadsBack) {
  // The cases cover absent coordinates, fractions, exponents in both directions and a huge height,
  // and each must survive a write and a read unchanged.
  const WindowState cases[] = {
      {1400.0, 900.0, std::nullopt, std::nullopt, false},
      {1092.8, 614.4, -8.0, 16.0, true},
      {0.0, -5.333333333333333, 1e16, 1.5e-7, false},
      {0.5, 1e300, std::nullopt, 10000.0, true},
  };
  EXPECT_EQ(write_window_state_text(cases[0]), layout("1400.0", "900.0", "null", "null", "false"));
  // Whole numbers keep a ".0", 1e16 is written as 1e+16, and 1.5e-7 keeps its short exponent form.
  EXPECT_EQ(write_window_state_text(cases[2]),
            layout("0.0", "-5.333333333333333", "1e+16", "1.5e-7", "false"));
  for (const auto& state : cases) {
    const std::string text = write_window_state_text(state);
    // Six line feeds mean seven lines. A closing brace as the last character shows that no line
    // feed follows it.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6) << text;
    EXPECT_EQ(text.back(), '}');
    EXPECT_EQ(read_window_state_text(text), state) << text;
  }
}

TEST(WindowStateText, ReaderErrors) {
  // Each reader error names one problem: a missing required field, a repeated key, a wrong value
  // type, an array whose length is not five, or a top-level value that is neither an object nor an
  // array.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"width":1,"height":2})", "missing field `maximized`"},
      {R"({"width":1,"height":2,"maximized":false,"height":3})", "duplicate field `height`"},
      {R"({"width":"1","height":2,"maximized":false})",
       "invalid type: string \"1\", expected " + std::string(platform::json::TYPE_WORD_F64)},
      {R"([1400,900,null,null])", "invalid length 4, expected struct WindowState with 5 elements"},
      {"true", "invalid type: boolean `true`, expected struct WindowState"},
  };
  for (const auto& [text, error] : cases) {
    auto read = read_window_state_text(text);
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error(), error) << text;
  }
}

struct LoadCase {
  const char* name;
  std::string text;
  WindowState expected;
};

TEST_F(WindowStateFile, LoadRules) {
  // A default WindowState is expected whenever the file cannot be used. Elsewhere these tests show
  // it as 1400 by 900, with no position and not maximised.
  const WindowState defaults;
  // These cases pin down the load rules. A width below 400 or a height below 300 resets only that
  // dimension, to 1400 or 900, and sizes have no upper bound. A coordinate pair is kept only when
  // both values lie within -10000 to 10000, otherwise both are dropped, while a lone coordinate is
  // kept as it is. Any parse failure, stray byte or extra text gives the defaults.
  const LoadCase cases[] = {
      {"integers taken",
       R"({"width":1200,"height":800,"x":100,"y":50,"maximized":true})",
       {1200.0, 800.0, 100.0, 50.0, true}},
      {"width just below minimum",
       R"({"width":399.9,"height":300,"maximized":false})",
       {1400.0, 300.0, std::nullopt, std::nullopt, false}},
      {"height just below minimum",
       R"({"width":400,"height":299,"maximized":false})",
       {400.0, 900.0, std::nullopt, std::nullopt, false}},
      {"negative size", R"({"width":-1,"height":-1e5,"maximized":false})", defaults},
      {"no upper size limit",
       R"({"width":1e9,"height":5e8,"maximized":false})",
       {1e9, 5e8, std::nullopt, std::nullopt, false}},
      {"coordinates at the limit",
       R"({"width":1400,"height":900,"x":10000,"y":-10000,"maximized":false})",
       {1400.0, 900.0, 10000.0, -10000.0, false}},
      {"x beyond the limit drops both",
       R"({"width":1400,"height":900,"x":10000.5,"y":0,"maximized":false})", defaults},
      {"minimised-window coordinates drop both",
       R"({"width":1400,"height":900,"x":-32000,"y":-32000,"maximized":false})", defaults},
      {"lone coordinate kept",
       R"({"width":1400,"height":900,"x":-32000,"maximized":false})",
       {1400.0, 900.0, -32000.0, std::nullopt, false}},
      {"null x like a missing x",
       R"({"width":1400,"height":900,"x":null,"y":5,"maximized":false})",
       {1400.0, 900.0, std::nullopt, 5.0, false}},
      {"missing maximized", R"({"width":1200,"height":800,"x":1,"y":2})", defaults},
      {"array form",
       "[1200, 800, null, null, true]",
       {1200.0, 800.0, std::nullopt, std::nullopt, true}},
      {"array of four", "[1200, 800, null, null]", defaults},
      {"array of six", "[1200, 800, null, null, true, 1]", defaults},
      {"other keys skipped",
       R"({"Width":1,"width":1200,"extra":{"a":[1,{"b":null}]},"height":800,"maximized":true})",
       {1200.0, 800.0, std::nullopt, std::nullopt, true}},
      {"repeated key", R"({"width":1200,"height":800,"maximized":true,"width":1300})", defaults},
      {"text after the object", R"({"width":1200,"height":800,"maximized":true}x)", defaults},
      {"second object", R"({"width":1200,"height":800,"maximized":true}{})", defaults},
      {"byte-order mark", "\xEF\xBB\xBF{\"width\":1200,\"height\":800,\"maximized\":true}",
       defaults},
      {"JSON whitespace around",
       " \t\r\n{\"width\":1200,\"height\":800,\"maximized\":true}\n\n",
       {1200.0, 800.0, std::nullopt, std::nullopt, true}},
      {"maximized not a boolean", R"({"width":1200,"height":800,"maximized":1})", defaults},
      {"null width", R"({"width":null,"height":800,"maximized":false})", defaults},
      {"number out of range", R"({"width":1e400,"height":800,"maximized":false})", defaults},
      {"not UTF-8", "{\"width\":1200,\"height\":800,\"maximized\":false,\"k\":\"\xFF\"}", defaults},
      {"empty file", "", defaults},
      {"NUL byte after the object",
       std::string("{\"width\":1200,\"height\":800,\"maximized\":true}\0{}", 47), defaults},
      {"not an object", "null", defaults},
  };
  // The NUL case passes its length, 47, because building a std::string from the bare literal would
  // stop at the embedded NUL.
  for (const auto& c : cases) {
    // Each case overwrites the same file, so no case sees text left by an earlier one.
    store(c.text);
    EXPECT_EQ(load_window_state(window), c.expected) << c.name;
  }
}

TEST_F(WindowStateFile, LoadWithoutFileOrFolderGivesDefaults) {
  // There are three failures here: no folder, then a folder sitting at the file's path, then no
  // data folder at all. Each must give defaults, not an error.
  EXPECT_EQ(load_window_state(window), WindowState{});
  fs::create_directories(file);  // a folder where the file should be
  EXPECT_EQ(load_window_state(window), WindowState{});
  window.data_dir.reset();
  EXPECT_EQ(load_window_state(window), WindowState{});
}

TEST_F(WindowStateFile, SaveDividesPhysicalPixelsByTheScale) {
  // Worked numbers: 1750 / 1.25 = 1400, 1125 / 1.25 = 900, -10 / 1.25 = -8 and 20 / 1.25 = 16, so
  // the stored values are in logical units.
  window.scale = 1.25;
  window.size = PhysicalSize{1750, 1125};
  window.position = PhysicalPosition{-10, 20};
  save_window_state(window);  // creates the missing data folder too
  EXPECT_EQ(stored(), layout("1400.0", "900.0", "-8.0", "16.0", "false"));

  // 1366 / 1.25 = 1092.8 and 768 / 1.25 = 614.4; the second save replaces the whole file.
  window.size = PhysicalSize{1366, 768};
  window.position.reset();  // a failing position query writes null coordinates
  save_window_state(window);
  EXPECT_EQ(stored(), layout("1092.8", "614.4", "null", "null", "false"));
}

TEST_F(WindowStateFile, SaveStoresWhatTheWindowReportsWithoutLimits) {
  window.size = PhysicalSize{0, 0};
  window.position = PhysicalPosition{-32000, -32000};
  save_window_state(window);
  // The save applies no limits, so it writes the zero size and the far-off pair. The next load
  // rejects all of them, and the result equals the defaults.
  EXPECT_EQ(stored(), layout("0.0", "0.0", "-32000.0", "-32000.0", "false"));
  EXPECT_EQ(load_window_state(window), WindowState{});
}

TEST_F(WindowStateFile, SaveWithFailingQueries) {
  // Scale unknown: 1.0. Maximised state unknown: not maximised.
  window.scale.reset();
  window.maximized.reset();
  window.size = PhysicalSize{800, 600};
  window.position = PhysicalPosition{3, 4};
  // With the scale unknown, the physical values pass through unchanged.
  save_window_state(window);
  EXPECT_EQ(stored(), layout("800.0", "600.0", "3.0", "4.0", "false"));

  // Size unknown: nothing is written.
  window.size.reset();
  window.position = PhysicalPosition{50, 60};
  // The earlier text is still there, which shows that a failed size query writes nothing at all
  // rather than partial text.
  save_window_state(window);
  EXPECT_EQ(stored(), layout("800.0", "600.0", "3.0", "4.0", "false"));

  // No data folder: nothing is written anywhere.
  window.size = PhysicalSize{1, 1};
  window.data_dir.reset();
  // stored() still reads the old path held in file, which the reset does not change.
  save_window_state(window);
  EXPECT_EQ(stored(), layout("800.0", "600.0", "3.0", "4.0", "false"));
}

TEST_F(WindowStateFile, SaveIntoAnUnwritablePlaceIsIgnored) {
  // blocker is a regular file, so no folder can be created beneath it. The save must return
  // normally and leave nothing behind.
  std::ofstream(temp.path() / "blocker") << "a file";
  window.data_dir = temp.path() / "blocker" / "sub";
  save_window_state(window);
  EXPECT_FALSE(fs::exists(temp.path() / "blocker" / "sub"));
}

TEST_F(WindowStateFile, MaximisedSaveKeepsTheStoredSizeAndPosition) {
  window.maximized = true;
  window.size = PhysicalSize{1920, 1080};
  window.position = PhysicalPosition{0, 0};

  // While maximised, the size and position come from the stored file rather than the window, with
  // defaults when there is no file. The 1920 by 1080 maximised size therefore never replaces the
  // normal one.
  save_window_state(window);  // no stored file
  EXPECT_EQ(stored(), layout("1400.0", "900.0", "null", "null", "true"));

  store(R"({"width":1200,"height":800,"x":100,"y":50,"maximized":false})");
  save_window_state(window);
  EXPECT_EQ(stored(), layout("1200.0", "800.0", "100.0", "50.0", "true"));

  // Stored values are kept as stored: no load limits, a lone coordinate included.
  store(R"({"width":100,"height":100,"y":-20000,"maximized":false})");
  save_window_state(window);
  EXPECT_EQ(stored(), layout("100.0", "100.0", "null", "-20000.0", "true"));
  // The load applies its limits. 100 by 100 is below both minimums and becomes 1400 by 900, while
  // the lone y of -20000 is kept.
  EXPECT_EQ(load_window_state(window), (WindowState{1400.0, 900.0, std::nullopt, -20000.0, true}));

  store("not JSON");
  // Unreadable stored text falls back to defaults, just as a missing file does.
  save_window_state(window);
  EXPECT_EQ(stored(), layout("1400.0", "900.0", "null", "null", "true"));
}

TEST_F(WindowStateFile, ResizeMoveAndCloseRequestSaveOtherEventsDoNot) {
  using Kind = platform::page::WindowEventKind;
  // Only a resize, a move and a close request are expected to write the file.
  const std::pair<Kind, bool> cases[] = {
      {Kind::resized, true},        {Kind::moved, true},    {Kind::close_requested, true},
      {Kind::destroyed, false},     {Kind::focused, false}, {Kind::scale_factor_changed, false},
      {Kind::theme_changed, false},
  };
  for (const auto& [kind, saves] : cases) {
    // Removing the file first means its existence after the call shows whether this one event
    // saved.
    fs::remove(file);
    platform::page::WindowEvent event;
    event.kind = kind;
    on_main_window_event(event, window);
    EXPECT_EQ(fs::exists(file), saves) << static_cast<int>(kind);
  }
}

}  // namespace
}  // namespace tolmi::shell
