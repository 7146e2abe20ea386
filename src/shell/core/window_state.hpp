#pragma once
// The saved size, position and maximised state of window `main`, kept between runs in
// "window-state.json" in the application data folder. Loading never fails (a missing or bad
// file gives the default record); saving drops every error.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/page/window_event.hpp"

namespace tolmi::shell {

inline constexpr double DEFAULT_WINDOW_WIDTH = 1400.0;
inline constexpr double DEFAULT_WINDOW_HEIGHT = 900.0;
inline constexpr double MIN_WINDOW_WIDTH = 400.0;
inline constexpr double MIN_WINDOW_HEIGHT = 300.0;
inline constexpr double MAX_WINDOW_COORDINATE = 10000.0;

inline constexpr std::string_view WINDOW_STATE_FILE_NAME = "window-state.json";

// All values in logical pixels. `width` and `height` are the content area; `x` and `y` the
// outer frame's top-left corner, a position counting as stored only when both are present.
struct WindowState {
  double width = DEFAULT_WINDOW_WIDTH;
  double height = DEFAULT_WINDOW_HEIGHT;
  std::optional<double> x;
  std::optional<double> y;
  bool maximized = false;

  bool operator==(const WindowState&) const = default;
};

using platform::page::PhysicalPosition;
using platform::page::PhysicalSize;

// The application data folder (the user data folder joined with the bundle identifier), or an
// error when it is not available.
class AppDataFolder {
 public:
  virtual ~AppDataFolder() = default;
  virtual std::expected<std::filesystem::path, std::string> app_data_dir() const = 0;
};

// What a save asks of window `main`; every query may fail.
class WindowQueries : public AppDataFolder {
 public:
  virtual std::expected<double, std::string> scale_factor() const = 0;
  virtual std::expected<bool, std::string> is_maximized() const = 0;
  virtual std::expected<PhysicalSize, std::string> inner_size() const = 0;
  virtual std::expected<PhysicalPosition, std::string> outer_position() const = 0;
};

// The file's path; none when the data folder is not available.
std::optional<std::filesystem::path> window_state_path(const AppDataFolder& app);

// The record as stored in the file: seven lines, keys in field order, no final line feed.
std::string write_window_state_text(const WindowState& state);

// Reads the record from the file's text, without the load limits. The text must be one JSON
// object (or an array of five values) and nothing but JSON whitespace around it.
std::expected<WindowState, std::string> read_window_state_text(std::string_view text);

// Reads and parses the file, without the load limits.
std::expected<WindowState, std::string> read_window_state_file(const std::filesystem::path& path);

// The saved record with the load limits applied, or the default record.
WindowState load_window_state(const AppDataFolder& app);

// Writes the window's current state; while it is maximised the stored size and position are
// kept. Every failure is ignored.
void save_window_state(const WindowQueries& window);

// The handler of window `main`'s events: a resize, a move and a close request save the state
// (the close goes ahead); every other event is left alone.
void on_main_window_event(const platform::page::WindowEvent& event, const WindowQueries& window);

}  // namespace tolmi::shell
