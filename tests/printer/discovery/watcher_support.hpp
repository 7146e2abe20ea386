#pragma once
// Test doubles for the hot-plug watcher: a clock that hands out scripted instants and a sink
// that records what the watcher emitted, both observable from the test thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "printer/discovery/hotplug_watcher.hpp"

namespace tolmi::discovery::test {

// Instants `ns` nanoseconds or `ms` milliseconds after an origin far from the clock's zero, so
// that the watcher's "start minus one second" is an ordinary instant.
inline MonotonicInstant at_ns(std::int64_t ns) {
  return MonotonicInstant{std::chrono::nanoseconds(1'000'000'000'000 + ns)};
}
inline MonotonicInstant at_ms(std::int64_t ms) {
  return at_ns(ms * 1'000'000);
}

// Each reading gives the next scripted instant; the first reading is the watcher's start,
// each later one the time at which it handles an event. Past the end it repeats the last.
class ScriptedClock final : public MonotonicClock {
 public:
  explicit ScriptedClock(std::vector<MonotonicInstant> script) : script_(std::move(script)) {}

  MonotonicInstant monotonic_now() const override {
    std::lock_guard lock(mutex_);
    const std::size_t at = readings_ < script_.size() ? readings_ : script_.size() - 1;
    ++readings_;
    last_ = script_[at];
    changed_.notify_all();
    return last_;
  }
  MonotonicInstant last_reading() const {
    std::lock_guard lock(mutex_);
    return last_;
  }
  // Waits until the clock has been read `count` times.
  bool wait_for_readings(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return readings_ >= count; });
  }

 private:
  std::vector<MonotonicInstant> script_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::size_t readings_ = 0;
  mutable MonotonicInstant last_{};
};

// What a RecordingSink saw; outlives the sink, which the watcher owns and releases.
struct SinkLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> checked_names;
  std::vector<std::string> emitted_names;
  std::vector<MonotonicInstant> emit_times;  // the clock's reading at each emit
  bool released = false;
};

class RecordingSink final : public EventSink {
 public:
  RecordingSink(std::shared_ptr<SinkLog> log, const ScriptedClock& clock, bool accept_name = true,
                bool emit_fails = false)
      : log_(std::move(log)), clock_(clock), accept_name_(accept_name), emit_fails_(emit_fails) {}
  ~RecordingSink() override {
    std::lock_guard lock(log_->mutex);
    log_->released = true;
    log_->changed.notify_all();
  }

  bool check_event_name(std::string_view name) override {
    std::lock_guard lock(log_->mutex);
    log_->checked_names.emplace_back(name);
    return accept_name_;
  }
  std::expected<void, std::string> emit_event(std::string_view name) override {
    std::lock_guard lock(log_->mutex);
    log_->emitted_names.emplace_back(name);
    log_->emit_times.push_back(clock_.last_reading());
    log_->changed.notify_all();
    if (emit_fails_) return std::unexpected(std::string("no listener window"));
    return {};
  }

 private:
  std::shared_ptr<SinkLog> log_;
  const ScriptedClock& clock_;
  bool accept_name_;
  bool emit_fails_;
};

}  // namespace tolmi::discovery::test
