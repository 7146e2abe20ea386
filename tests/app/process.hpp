#pragma once
// Child processes of the application tests and the start-up benchmark: the program itself,
// Xvfb, the window manager and the X tools, each with an environment of its own.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolmi::apptest {

using Environment = std::map<std::string, std::string>;

// This process's environment. With `without_preload` the umockdev preload and testbed
// variables are left out: Xvfb and the X tools have no business with the virtual devices.
Environment current_environment(bool without_preload);

class Process {
 public:
  // Starts argv[0] (looked up in PATH) with exactly `env`. Standard output and error go to
  // `log_path` (appended); standard input is /dev/null. `keep_fd` stays open in the child.
  static std::expected<Process, std::string> start(const std::vector<std::string>& argv,
                                                   const Environment& env,
                                                   const std::string& log_path, int keep_fd = -1);

  Process() = default;
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();  // stops the child when it still runs

  pid_t pid() const { return pid_; }
  bool running();
  // The exit status once the child has ended within `timeout` (128 + signal for a signal).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  // SIGTERM, then SIGKILL after `grace`; always reaps the child.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs a short command to its end (at most `timeout`); gives its exit status and output.
struct CommandResult {
  int status = -1;
  std::string output;
};
CommandResult run_command(const std::vector<std::string>& argv, const Environment& env,
                          std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

// All descendants of `root` (children, grandchildren...), from /proc.
std::vector<pid_t> process_tree(pid_t root);

}  // namespace tolmi::apptest
