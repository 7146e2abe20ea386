#pragma once
// A virtual X display (Xvfb, numbered by the server itself through -displayfd, so parallel
// runs never race for a number) with an openbox window manager, which maximising, window
// titles and wmctrl need.
#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "process.hpp"

namespace tolmi::apptest {

struct WindowGeometry {
  int x = 0, y = 0, width = 0, height = 0;
};

class Display {
 public:
  // Starts Xvfb (1920 x 1080, 24 bit) and, when `window_manager`, openbox; logs go to
  // `log_dir`. Fails when either does not come up.
  static std::expected<Display, std::string> start(const std::string& log_dir,
                                                   bool window_manager = true);

  const std::string& name() const { return name_; }  // ":N"
  // The environment for X clients of this display (no umockdev preload).
  Environment environment() const;

  // `import -window root`: a PNG of the whole screen.
  bool screenshot(const std::string& path) const;
  // The X window id of the top-level window whose title is exactly `title`, from wmctrl.
  std::optional<std::string> find_window(const std::string& title) const;
  std::optional<WindowGeometry> window_geometry(const std::string& window_id) const;
  // Asks the window manager to move and resize the window (client area size).
  bool resize_window(const std::string& window_id, int x, int y, int width, int height) const;
  // Sends the window a close request, as its close button does.
  bool close_window(const std::string& window_id) const;

 private:
  std::string name_;
  Process xvfb_;
  Process wm_;
};

}  // namespace tolmi::apptest
