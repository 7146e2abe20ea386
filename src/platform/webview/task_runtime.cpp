#include "platform/webview/task_runtime.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace tolmi::platform::webview {
namespace {

// A pool that grows: a task waits for an idle worker, and a new worker starts when none is
// idle, so a task that blocks for the life of the process never holds up another one. The
// workers are detached and the runtime is never destroyed: the process ends with
// exit_process from the UI thread while tasks may still run.
class TaskRuntime {
 public:
  void spawn(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(task));
    // Every queued task needs a worker of its own: one that is idle now, or a new one.
    if (queue_.size() > idle_) {
      std::thread([this] { work(); }).detach();
    } else {
      ready_.notify_one();
    }
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      while (queue_.empty()) {
        ++idle_;
        ready_.wait(lock);
        --idle_;
      }
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        task();
      } catch (...) {
        // A task's failure is its own; the worker goes on serving others.
      }
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
};

TaskRuntime& runtime() {
  static TaskRuntime* instance = new TaskRuntime();
  return *instance;
}

}  // namespace

void spawn_async_task(std::function<void()> task) {
  if (task) runtime().spawn(std::move(task));
}

}  // namespace tolmi::platform::webview
