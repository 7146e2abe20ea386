#pragma once
// The start-up's own steps: building the application context on a thread with a large stack,
// and the fatal stop that every start-up failure ends in.
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tolmi::shell {

// The context is built on a thread of its own with this stack; the main thread keeps its own.
inline constexpr std::size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;
inline constexpr std::string_view CONTEXT_THREAD_NAME = "tolmi-context";

// Exit status of every fatal start-up failure.
inline constexpr int FATAL_EXIT_STATUS = 101;

inline constexpr std::string_view THREAD_CREATE_FAILURE = "unable to create thread with 8MiB stack";
inline constexpr std::string_view CONTEXT_FAILURE_LINE =
    "TOLMI Dervinta: failed to create the generated application context";

// Writes `message` and a line feed to standard error and ends the process with status 101.
[[noreturn]] void exit_with_fatal_message(std::string_view message);

// Runs `body` on a new thread named `name` whose stack is `stack_size` bytes (set on the
// thread's attributes when it is created) and waits for it without a time limit. Fails with
// the operating system's error text when the thread cannot be created.
std::expected<void, std::string> run_on_thread(std::string_view name, std::size_t stack_size,
                                               const std::function<void()>& body);

// Builds a value on the context thread and hands it back. When the thread cannot be created
// the process stops with "unable to create thread with 8MiB stack: <error>". When `body`
// fails, its message is written to standard error from the context thread, then the start-up
// writes CONTEXT_FAILURE_LINE and the process stops; both with status 101.
template <typename T>
T build_on_context_thread(const std::function<std::expected<T, std::string>()>& body,
                          std::size_t stack_size = CONTEXT_THREAD_STACK);

// Writes a fatal message from the thread it is called on, without stopping the process.
void write_fatal_line(std::string_view message);

template <typename T>
T build_on_context_thread(const std::function<std::expected<T, std::string>()>& body,
                          std::size_t stack_size) {
  std::optional<T> result;
  bool failed = false;
  auto run = run_on_thread(CONTEXT_THREAD_NAME, stack_size, [&] {
    auto built = body();
    if (built) {
      result.emplace(std::move(*built));
    } else {
      write_fatal_line(built.error());
      failed = true;
    }
  });
  if (!run) exit_with_fatal_message(std::string(THREAD_CREATE_FAILURE) + ": " + run.error());
  if (failed || !result) exit_with_fatal_message(CONTEXT_FAILURE_LINE);
  return std::move(*result);
}

}  // namespace tolmi::shell
