/*
 * Start-up helpers: writing a fatal line to standard error and, on request, ending the process,
 * and running a function on a new named thread with a chosen stack size. The caller waits for that
 * thread, so everything the thread uses stays on the caller's stack.
 */
#include "shell/startup.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace tolmi::shell {
namespace {

// Stays valid for the thread's whole run because run_on_thread joins before it returns.
struct ThreadStart {
  std::string name;
  const std::function<void()>* body;
};

void* thread_entry(void* argument) {
  auto* start = static_cast<ThreadStart*>(argument);
  // Linux limits thread names to 15 bytes; a longer one is cut rather than refused.
  const std::string name = start->name.substr(0, 15);
  pthread_setname_np(pthread_self(), name.c_str());
  (*start->body)();
  return nullptr;
}

std::string os_error_text(int error) {
  // Error 11 gives the strerror text followed by " (os error 11)".
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

}  // namespace

void write_fatal_line(std::string_view message) {
  std::string line(message);
  line += '\n';
  // Message and line feed go out in one write; the flush follows at once.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void exit_with_fatal_message(std::string_view message) {
  write_fatal_line(message);
  std::exit(FATAL_EXIT_STATUS);
}

std::expected<void, std::string> run_on_thread(std::string_view name, std::size_t stack_size,
                                               const std::function<void()>& body) {
  pthread_attr_t attributes;
  if (int error = pthread_attr_init(&attributes); error != 0) {
    return std::unexpected(os_error_text(error));
  }
  // From here on the attributes are destroyed on every return path, including the failures below.
  std::unique_ptr<pthread_attr_t, int (*)(pthread_attr_t*)> attributes_guard(&attributes,
                                                                             &pthread_attr_destroy);
  if (int error = pthread_attr_setstacksize(&attributes, stack_size); error != 0) {
    return std::unexpected(os_error_text(error));
  }
  ThreadStart start{std::string(name), &body};
  pthread_t thread;
  if (int error = pthread_create(&thread, &attributes, &thread_entry, &start); error != 0) {
    return std::unexpected(os_error_text(error));
  }
  // Blocks until `body` returns; the join's own result is not checked.
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace tolmi::shell
