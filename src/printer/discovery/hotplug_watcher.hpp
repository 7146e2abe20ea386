#pragma once
// The hot-plug watcher: a long-lived background task that turns USB arrivals and removals
// into the application event "usb-change" (null payload), at most once per half second.
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/usb/usb_host.hpp"
#include "printer/discovery/monotonic_clock.hpp"

namespace tolmi::discovery {

// The least time between two "usb-change" emits; an elapsed time equal to it passes.
inline constexpr MonotonicDuration USB_CHANGE_MIN_INTERVAL = std::chrono::milliseconds(500);
inline constexpr std::string_view USB_CHANGE_EVENT = "usb-change";

// Where the watcher sends its events: the application's handle, seen through the two calls
// the watcher makes. The shell adapts its application handle to this.
class EventSink {
 public:
  virtual ~EventSink();
  // Whether `name` is an acceptable event name.
  virtual bool check_event_name(std::string_view name) = 0;
  // Delivers event `name` with a null payload to every listener.
  virtual std::expected<void, std::string> emit_event(std::string_view name) = 0;
};

// Leading-edge throttle: the first event of a quiet period passes, the ones that follow it
// within USB_CHANGE_MIN_INTERVAL are dropped. There is no trailing emit.
class UsbChangeThrottle {
 public:
  // The last-emit time starts one second before `start`, so the first event always passes.
  explicit UsbChangeThrottle(MonotonicInstant start);
  // Whether an event seen at `now` passes; when it does, `now` becomes the last-emit time
  // (before the caller emits, so a failed emit still starts a new window).
  bool admit(MonotonicInstant now);

 private:
  MonotonicInstant last_emit_;
};

// The task body. Registers a hot-plug watch on `host`; for each event that passes the
// throttle, checks and emits "usb-change" through `sink`, ignoring a rejected name or a
// failed emit. Returns, releasing the watch and then the sink, when the registration fails or
// the event stream ends. Blocks its thread while waiting: run it on a worker thread.
void usb_hotplug_watcher(std::unique_ptr<EventSink> sink, platform::usb::UsbHost& host,
                         const MonotonicClock& clock);
// The same over the system's USB host and the steady clock.
void usb_hotplug_watcher(std::unique_ptr<EventSink> sink);

}  // namespace tolmi::discovery
