/*
 * Starts a private X server for the application tests and drives windows on it through
 * command-line X tools. start() launches Xvfb, which picks its own display number and reports it
 * over a pipe, then optionally launches openbox and waits until wmctrl can talk to it. The two
 * Process members keep both servers alive for the Display's lifetime and stop them when it is
 * destroyed. Every other method runs a short-lived tool (import or wmctrl) with environment(),
 * which points DISPLAY at this server, and judges success by the tool's exit status or by parsing
 * its output.
 */
#include "display.hpp"

#include <poll.h>
#include <unistd.h>

#include <sstream>
#include <thread>

namespace tolmi::apptest {

std::expected<Display, std::string> Display::start(const std::string& log_dir,
                                                   bool window_manager) {
  // fds[0] is read here; fds[1] is given to Xvfb as its -displayfd and kept open across exec by
  // passing it as keep_fd.
  int fds[2];
  if (pipe(fds) != 0) return std::unexpected("pipe failed");
  Display d;
  auto env = current_environment(true);
  // Drops any display inherited from the caller, so nothing started here connects to it.
  env.erase("DISPLAY");
  env.erase("WAYLAND_DISPLAY");
  auto xvfb = Process::start({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                              "1920x1080x24", "-nolisten", "tcp", "-noreset"},
                             env, log_dir + "/xvfb.log", fds[1]);
  // The parent's copy of the write end must be closed before reading: otherwise read() never sees
  // end of file when Xvfb exits early, and the loop below would only end at the deadline.
  close(fds[1]);
  if (!xvfb) {
    close(fds[0]);
    return std::unexpected("Xvfb: " + xvfb.error());
  }
  // From here on, an early return destroys d and with it this Process, whose destructor stops
  // Xvfb.
  d.xvfb_ = std::move(*xvfb);
  // Xvfb writes its display number and a line feed once it accepts clients.
  std::string number;
  // The deadline is fixed once and each pass polls only for the time still left, so several
  // partial writes cannot stretch the total wait beyond 20 seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (number.empty() || number.back() != '\n') {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[16];
    ssize_t n = read(fds[0], buf, sizeof buf);
    // 0 means Xvfb closed its end and a negative value is a read error; both leave number without
    // a line feed, which fails below.
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (number.empty() || number.back() != '\n') {
    return std::unexpected("Xvfb did not report a display number (see " + log_dir + "/xvfb.log)");
  }
  // Strips the line feed: a reply of "5\n" gives the name ":5".
  number.pop_back();
  d.name_ = ":" + number;

  if (window_manager) {
    auto wm =
        Process::start({"openbox", "--sm-disable"}, d.environment(), log_dir + "/openbox.log");
    if (!wm) return std::unexpected("openbox: " + wm.error());
    d.wm_ = std::move(*wm);
    // openbox is ready once it owns the EWMH check window, which wmctrl -m reports.
    bool ready = false;
    // Up to 200 tries 50 ms apart, about ten seconds plus the time each wmctrl call takes.
    for (int i = 0; i < 200 && !ready; ++i) {
      ready = run_command({"wmctrl", "-m"}, d.environment()).status == 0;
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ready) return std::unexpected("openbox did not start (see " + log_dir + "/openbox.log)");
  }
  return d;
}

Environment Display::environment() const {
  auto env = current_environment(true);
  env.erase("WAYLAND_DISPLAY");
  env["DISPLAY"] = name_;
  return env;
}

bool Display::screenshot(const std::string& path) const {
  return run_command({"import", "-display", name_, "-window", "root", path}, environment())
             .status == 0;
}

std::optional<std::string> Display::find_window(const std::string& title) const {
  auto r = run_command({"wmctrl", "-l"}, environment());
  if (r.status != 0) return std::nullopt;
  // Lines: "<id> <desktop> <host> <title>"; the title is the rest of the line.
  std::istringstream lines(r.output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string id, desktop, host;
    fields >> id >> desktop >> host;
    std::string rest;
    std::getline(fields, rest);
    // getline keeps the single space that separated host from title; only that one is removed, so
    // a title with leading spaces of its own still compares exactly.
    if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
    // When several windows share a title, the first line listed wins.
    if (rest == title) return id;
  }
  return std::nullopt;
}

std::optional<WindowGeometry> Display::window_geometry(const std::string& window_id) const {
  auto r = run_command({"wmctrl", "-l", "-G"}, environment());
  if (r.status != 0) return std::nullopt;
  std::istringstream lines(r.output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string id, desktop;
    WindowGeometry g;
    fields >> id >> desktop >> g.x >> g.y >> g.width >> g.height;
    // fields is false when any of the four numbers failed to parse, so a malformed line is skipped
    // even if its id matches.
    if (fields && id == window_id) return g;
  }
  return std::nullopt;
}

bool Display::resize_window(const std::string& window_id, int x, int y, int width,
                            int height) const {
  // The -e value is gravity,x,y,width,height with gravity 0: (10, 20, 800, 600) gives
  // "0,10,20,800,600".
  std::string geometry = "0," + std::to_string(x) + "," + std::to_string(y) + "," +
                         std::to_string(width) + "," + std::to_string(height);
  // -i makes wmctrl read window_id as a numeric id, in the form find_window returns, rather than
  // as a title.
  return run_command({"wmctrl", "-i", "-r", window_id, "-e", geometry}, environment()).status == 0;
}

bool Display::close_window(const std::string& window_id) const {
  return run_command({"wmctrl", "-i", "-c", window_id}, environment()).status == 0;
}

}  // namespace tolmi::apptest
