#pragma once
// Running the real program under Xvfb for the application tests: child processes with a
// chosen environment, an X server on a free display, a window manager, and the X tools that
// inspect and steer windows (wmctrl, xwininfo, xprop).
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolmi::test {

using Environment = std::map<std::string, std::string>;

// A child process started with fork and exec. Killed (SIGKILL) and reaped when destroyed
// unless it has already been waited for.
class ChildProcess {
 public:
  // Starts `argv` with exactly `env`; standard output and error go to `output_path` when given.
  // `keep_fd` is handed to the child as its descriptor 3. The child is killed when the test
  // process ends. Throws std::runtime_error when the program cannot be started.
  ChildProcess(const std::vector<std::string>& argv, const Environment& env,
               const std::string& output_path = "", int keep_fd = -1);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }
  // The exit status once the process has exited within `timeout`; -1 when it was killed by a
  // signal; none when it is still running.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);
  bool running();

 private:
  int pid_ = -1;
  bool reaped_ = false;
  std::optional<int> status_;
};

struct ToolResult {
  int status = -1;
  std::string output;  // standard output
};

// Runs a tool to its end (at most `timeout`) and gives its status and standard output.
ToolResult run_tool(const std::vector<std::string>& argv, const Environment& env,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20));

// An Xvfb server on a display it chose itself (-displayfd); 1920x1200, 24-bit.
class XServer {
 public:
  XServer();
  const std::string& display() const { return display_; }

 private:
  std::optional<ChildProcess> process_;
  std::string display_;
};

// Polls `condition` every 50 ms until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

std::string read_text_file(const std::string& path);

}  // namespace tolmi::test
