#pragma once
// Test doubles for the hot-plug watcher: a virtual clock with a host whose hot-plug events
// happen on it, and a sink that records what the watcher emitted, observable from the test
// thread.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/usb/usb_host.hpp"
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

// A clock that stands still until a TimelineHost's watch moves it, so that the watcher's
// waits take no real time.
class VirtualClock final : public MonotonicClock {
 public:
  explicit VirtualClock(MonotonicInstant start) : now_(start) {}
  MonotonicInstant monotonic_now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void advance_to(MonotonicInstant instant) {
    std::lock_guard lock(mutex_);
    if (instant > now_) now_ = instant;
  }

 private:
  mutable std::mutex mutex_;
  MonotonicInstant now_;
};

// A USB host whose hot-plug events happen at scripted instants of a VirtualClock, and whose
// stream ends at `end`. Waiting for the next event moves the clock to it; a wait with a
// timeout that runs out first moves the clock on by the timeout and gives nothing. It lists no
// devices.
class TimelineHost final : public platform::usb::UsbHost {
 public:
  using Timeline = std::vector<std::pair<MonotonicInstant, platform::usb::HotplugEvent>>;
  TimelineHost(VirtualClock& clock, Timeline events, MonotonicInstant end)
      : clock_(clock), events_(std::move(events)), end_(end) {}

  std::expected<std::vector<platform::usb::DeviceRecord>, std::string> list_usb_devices() override {
    return std::vector<platform::usb::DeviceRecord>{};
  }
  std::expected<std::unique_ptr<platform::usb::OpenedDevice>, std::string> open_usb_device(
      const platform::usb::DeviceRecord&) override {
    return std::unexpected(std::string("not listed"));
  }
  std::expected<std::unique_ptr<platform::usb::HotplugWatch>, std::string> watch_usb_hotplug()
      override {
    if (fail_registration) return std::unexpected(std::string("Protocol not supported"));
    ++watches;
    return std::make_unique<Watch>(*this);
  }

  bool fail_registration = false;
  int watches = 0;  // registered and alive

 private:
  class Watch final : public platform::usb::HotplugWatch {
   public:
    explicit Watch(TimelineHost& host) : host_(host) {}
    ~Watch() override { --host_.watches; }
    platform::usb::HotplugEvent next_event() override {
      host_.clock_.advance_to(next_instant());
      if (next_ == host_.events_.size()) return platform::usb::HotplugStreamEnd{};
      return host_.events_[next_++].second;
    }
    std::optional<platform::usb::HotplugEvent> next_event_within(
        std::chrono::nanoseconds timeout) override {
      const MonotonicInstant deadline =
          host_.clock_.monotonic_now() + std::max(timeout, std::chrono::nanoseconds(0));
      if (next_instant() <= deadline) return next_event();
      host_.clock_.advance_to(deadline);
      return std::nullopt;
    }

   private:
    MonotonicInstant next_instant() const {
      return next_ < host_.events_.size() ? host_.events_[next_].first : host_.end_;
    }
    TimelineHost& host_;
    std::size_t next_ = 0;
  };

  VirtualClock& clock_;
  Timeline events_;
  MonotonicInstant end_;
};

// What a RecordingSink saw; outlives the sink, which the watcher owns and releases.
struct SinkLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> checked_names;
  std::vector<std::string> emitted_names;
  std::vector<MonotonicInstant> emit_times;  // the clock's time at each emit
  bool released = false;
};

class RecordingSink final : public EventSink {
 public:
  RecordingSink(std::shared_ptr<SinkLog> log, const MonotonicClock& clock, bool accept_name = true,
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
    log_->emit_times.push_back(clock_.monotonic_now());
    log_->changed.notify_all();
    if (emit_fails_) return std::unexpected(std::string("no listener window"));
    return {};
  }

 private:
  std::shared_ptr<SinkLog> log_;
  const MonotonicClock& clock_;
  bool accept_name_;
  bool emit_fails_;
};

}  // namespace tolmi::discovery::test
