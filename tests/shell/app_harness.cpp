/*
 * Starts test programs as child processes and waits on them. spawn resolves the program through
 * the given environment's PATH, forks, puts the child in a process group of its own and wires its
 * standard descriptors before execve. ChildProcess owns one such child: it reaps it through
 * wait_for_exit and kills its group on destruction if it was never reaped. run_tool instead
 * collects a short-lived tool's standard output through a pipe under one deadline. XServer
 * launches Xvfb with a pipe's write end as descriptor 3 and reads back the display number the
 * server writes there.
 */
#include "app_harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tolmi::test {
namespace {

using Clock = std::chrono::steady_clock;

// Produces "NAME=value" strings in the map's key order, the form execve takes for the environment.
std::vector<std::string> environment_lines(const Environment& env) {
  std::vector<std::string> lines;
  for (const auto& [name, value] : env) lines.push_back(name + "=" + value);
  return lines;
}

// The result points into `texts` and ends with the null entry execve needs, so `texts` must stay
// alive and unresized until the pointers are used.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// The program's file: `name` itself when it holds a slash, else the first match in PATH.
std::string find_program(const std::string& name, const Environment& env) {
  if (name.find('/') != std::string::npos) return name;
  // The search uses the child's own environment, not the test process's; without a PATH entry it
  // falls back to "/usr/bin:/bin".
  std::istringstream dirs(env.contains("PATH") ? env.at("PATH") : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw std::runtime_error("program not found: " + name);
}

// fork + execve with stdout (and stderr, when `stderr_fd` is given) on the given descriptors.
// The child dies with the test process, and inherits no descriptor but 0, 1, 2 and, when
// `keep_fd` is given, that one as descriptor 3.
int spawn(const std::vector<std::string>& argv, const Environment& env, int stdout_fd,
          int stderr_fd, int keep_fd = -1) {
  // Copied because pointers() needs non-const strings to hand out char* through data().
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = environment_lines(env);
  auto arg_pointers = pointers(args);
  auto env_pointers = pointers(envs);
  // Resolving before the fork makes a missing program throw in the parent instead of leaving a
  // child that exits with 127.
  const std::string program = find_program(argv.at(0), env);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // /dev/null always becomes standard input and stands in for any output stream the caller did
    // not give.
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(stdout_fd >= 0 ? stdout_fd : null_fd, 1);
    ::dup2(stderr_fd >= 0 ? stderr_fd : null_fd, 2);
    // dup2 clears close-on-exec on the copy, so an O_CLOEXEC descriptor such as the harness pipes
    // still reaches the program as descriptor 3; close_range then closes everything above the kept
    // descriptors.
    if (keep_fd >= 0) ::dup2(keep_fd, 3);
    ::close_range(keep_fd >= 0 ? 4 : 3, ~0U, 0);
    ::execve(program.c_str(), arg_pointers.data(), env_pointers.data());
    ::_exit(127);
  }
  // Because of setpgid(0, 0) in the child, the child's group id equals this pid, which is why
  // callers signal -pid to reach its whole group.
  return pid;
}

// A normal exit gives its exit code, death by a signal gives -1, and any other status (such as a
// stopped child) gives none.
std::optional<int> decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -1;
  return std::nullopt;
}

}  // namespace

// With an empty `output_path`, out_fd stays -1 and spawn sends both output streams to /dev/null.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Environment& env,
                           const std::string& output_path, int keep_fd) {
  int out_fd = -1;
  if (!output_path.empty()) {
    out_fd = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out_fd < 0) throw std::runtime_error("cannot open " + output_path);
  }
  pid_ = spawn(argv, env, out_fd, out_fd, keep_fd);
  // The child holds its own copy on descriptors 1 and 2, so the parent's copy can be closed right
  // after the fork.
  if (out_fd >= 0) ::close(out_fd);
}

// The child is signalled both as a group and by its own pid, then waited for without a timeout so
// that no zombie is left.
ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

// Polls with WNOHANG every 20 ms until the deadline, so a zero timeout checks once. Once the child
// is reaped its status is cached in status_, and later calls return it without another waitpid.
std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  if (reaped_) return status_;
  const auto deadline = Clock::now() + timeout;
  while (true) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      // The program's own children (browser processes) go with it.
      ::kill(-pid_, SIGKILL);
      status_ = decode_status(status);
      return status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A child that has exited is reaped here as a side effect, so a later wait_for_exit gets the
// cached status.
bool ChildProcess::running() {
  return !wait_for_exit(std::chrono::milliseconds(0)).has_value();
}

ToolResult run_tool(const std::vector<std::string>& argv, const Environment& env,
                    std::chrono::milliseconds timeout) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // The tool's standard error goes to /dev/null; only standard output is captured.
  const pid_t pid = spawn(argv, env, fds[1], -1);
  ::close(fds[1]);
  // The parent's write end was closed just above so that read returns 0 once no process holds the
  // pipe's write end any more; otherwise the loop would wait out the deadline.
  ToolResult result;
  const auto deadline = Clock::now() + timeout;
  char buffer[4096];
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The time left is recomputed on each pass so reading shares one deadline: with a 20 s timeout
    // and 5 s already spent, poll waits at most 15000 ms.
    if (left <= 0) break;
    pollfd poll_fd{fds[0], POLLIN, 0};
    if (::poll(&poll_fd, 1, static_cast<int>(left)) <= 0) break;
    const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
    // Zero is end of file; a read error also ends the collection.
    if (got <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  int status = 0;
  // WNOHANG returns 0 while the tool is still running.
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    // Still running after its output ended: give it the rest of the time, then kill it.
    while (Clock::now() < deadline && ::waitpid(pid, &status, WNOHANG) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (::waitpid(pid, &status, WNOHANG) == 0) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      // A tool killed at the deadline returns the output it produced, with status left at its
      // default of -1.
      return result;
    }
  }
  // Death by a signal and a status that decode_status cannot classify both end up as -1.
  result.status = decode_status(status).value_or(-1);
  return result;
}

XServer::XServer() {
  int fds[2];
  // O_CLOEXEC keeps the pipe out of other children; Xvfb still gets the write end through keep_fd.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // The server writes its display number to descriptor 3, the pipe's write end.
  process_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0",
                                            "1920x1200x24", "-nolisten", "tcp", "-noreset"},
                   Environment{{"PATH", "/usr/bin:/bin"}}, "", fds[1]);
  ::close(fds[1]);
  // Reads one byte at a time until a newline, end of file or 30 s; each poll waits at most 500 ms
  // so the deadline is rechecked. For example "12\n" gives the display ":12".
  std::string number;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  char c = 0;
  while (Clock::now() < deadline) {
    pollfd poll_fd{fds[0], POLLIN, 0};
    if (::poll(&poll_fd, 1, 500) <= 0) continue;
    if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  ::close(fds[0]);
  // If Xvfb dies before reporting, read returns 0 and this throws; the already built process_
  // member is then destroyed, which kills the server.
  if (number.empty()) throw std::runtime_error("Xvfb did not report a display");
  display_ = ":" + number;
}

// The condition is evaluated before the deadline is checked, so it runs at least once even with a
// zero timeout, and false is returned only after a failed check past the deadline.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// A file that cannot be opened gives an empty string rather than an error.
std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace tolmi::test
