/*
 * Runs external programs for the tests and observes them through POSIX process calls.
 * Process::start forks and execs a command with an explicit environment in its own process group,
 * its output appended to a log file. A Process owns that child, reaps it lazily through running(),
 * and stop(), also run by the destructor and by move assignment, terminates the whole group.
 * run_command builds on this to run a command to completion and capture its status and output
 * through a temporary file, and process_tree lists a process and its descendants from /proc.
 */
#include "process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace tolmi::apptest {
namespace {

std::optional<int> decode_status(int raw) {
  // Exit codes are returned as they are and a death by signal as 128 plus the signal, so SIGKILL
  // (9) gives 137; any other status gives nullopt.
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return std::nullopt;
}

}  // namespace

Environment current_environment(bool without_preload) {
  Environment env;
  // Entries without '=' are skipped; for a repeated name the later entry wins.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  if (without_preload) {
    env.erase("LD_PRELOAD");
    env.erase("UMOCKDEV_DIR");
  }
  return env;
}

std::expected<Process, std::string> Process::start(const std::vector<std::string>& argv,
                                                   const Environment& env,
                                                   const std::string& log_path, int keep_fd) {
  if (argv.empty()) return std::unexpected("no command");
  // Everything the child needs is prepared before fork(): after it only async-signal-safe
  // calls run.
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers point into env_strings and args, which live until the end of this function and
  // so until execve in the child.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);
  std::string path = argv[0];
  // execve does not search PATH, so a bare name is resolved here against the given environment's
  // PATH or a default list; if no directory has it, path stays bare, execve fails and the child
  // exits with 127.
  if (path.find('/') == std::string::npos) {
    auto it = env.find("PATH");
    std::string dirs = it != env.end() ? it->second : "/usr/local/bin:/usr/bin:/bin";
    std::stringstream ss(dirs);
    std::string dir;
    while (std::getline(ss, dir, ':')) {
      std::string candidate = dir + "/" + path;
      if (access(candidate.c_str(), X_OK) == 0) {
        path = candidate;
        break;
      }
    }
  }
  // O_APPEND lets repeated runs share one log; O_CLOEXEC keeps these descriptors out of later
  // children, while the dup2 copies made in the child do not carry the flag.
  int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd < 0) return std::unexpected("cannot open " + log_path + ": " + std::strerror(errno));
  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);

  pid_t pid = fork();
  if (pid < 0) {
    close(log_fd);
    close(null_fd);
    return std::unexpected(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    setpgid(0, 0);  // its own group, so that stop() reaches the program's helpers as well
    dup2(null_fd, 0);
    dup2(log_fd, 1);
    dup2(log_fd, 2);
    // Clearing FD_CLOEXEC lets exactly this one extra descriptor survive execve, as Display::start
    // needs for Xvfb's -displayfd.
    if (keep_fd >= 0) fcntl(keep_fd, F_SETFD, 0);
    execve(path.c_str(), argp.data(), envp.data());
    const char msg[] = "exec failed\n";
    [[maybe_unused]] auto n = write(2, msg, sizeof msg - 1);
    // _exit skips atexit handlers and the stdio buffers copied by fork.
    _exit(127);
  }
  close(log_fd);
  close(null_fd);
  Process p;
  p.pid_ = pid;
  return p;
}

Process::Process(Process&& other) noexcept : pid_(other.pid_), status_(other.status_) {
  // The moved-from object gets pid -1, so its destructor and stop() leave the child alone.
  other.pid_ = -1;
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // Stops the child this object owned before taking over the other's.
    stop();
    pid_ = other.pid_;
    status_ = other.status_;
    other.pid_ = -1;
  }
  return *this;
}

Process::~Process() {
  stop();
}

bool Process::running() {
  // Once status_ is set the child has been reaped and its pid may be reused, so waitpid is not
  // called again.
  if (pid_ < 0 || status_) return false;
  int raw = 0;
  pid_t r = waitpid(pid_, &raw, WNOHANG);
  if (r == pid_) {
    status_ = decode_status(raw);
    return false;
  }
  // 0 means still running; -1 counts as not running while status_ stays empty.
  return r == 0;
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (!running()) return status_;
    // Polls every 20 ms, so the wait can overrun timeout by up to one interval.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Process::stop(std::chrono::milliseconds grace) {
  if (pid_ < 0) return;
  if (running()) {
    // The negative pid signals the whole process group created in start().
    kill(-pid_, SIGTERM);
    if (!wait_exit(grace)) {
      kill(-pid_, SIGKILL);
      int raw = 0;
      // Blocking wait: SIGKILL cannot be ignored, and reaping here leaves no zombie.
      if (waitpid(pid_, &raw, 0) == pid_) status_ = decode_status(raw);
    }
  }
  // Whatever the program left behind in its process group (its browser processes).
  kill(-pid_, SIGKILL);
  pid_ = -1;
}

CommandResult run_command(const std::vector<std::string>& argv, const Environment& env,
                          std::chrono::milliseconds timeout) {
  // mkstemp replaces the Xs with a unique suffix and creates the file; Process::start reopens it
  // by name for appending.
  char name[] = "/tmp/tolmi-cmd-XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) return {};
  close(fd);
  CommandResult result;
  {
    auto p = Process::start(argv, env, name);
    if (!p) {
      // On a start error the message comes first and any file content follows it.
      result.output = p.error();
    } else if (auto status = p->wait_exit(timeout)) {
      result.status = *status;
    } else {
      p->stop();
      result.output = "timed out\n";
    }
  }
  std::ifstream in(name, std::ios::binary);
  result.output += std::string(std::istreambuf_iterator<char>(in), {});
  unlink(name);
  return result;
}

std::vector<pid_t> process_tree(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      // Only purely numeric /proc entries are processes.
      if (end == e->d_name || *end != '\0') continue;
      std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
      std::string line;
      // A process that exited after readdir has no readable stat and is skipped.
      if (!std::getline(stat, line)) continue;
      // The command name is in parentheses and may hold spaces: the fields follow the last ')'.
      auto close_paren = line.rfind(')');
      if (close_paren == std::string::npos) continue;
      // +2 skips the ')' and the space after it; the state and then the parent pid follow.
      std::istringstream rest(line.substr(close_paren + 2));
      char state = 0;
      pid_t ppid = 0;
      rest >> state >> ppid;
      children[ppid].push_back(static_cast<pid_t>(pid));
    }
    closedir(d);
  }
  std::vector<pid_t> out;
  // Depth-first walk: root is always first, even without a /proc entry, followed by its
  // descendants in the order the walk meets them.
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    out.push_back(p);
    for (pid_t c : children[p]) todo.push_back(c);
  }
  return out;
}

}  // namespace tolmi::apptest
