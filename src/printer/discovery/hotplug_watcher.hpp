#pragma once
// The hot-plug watcher: a long-lived background task that turns USB arrivals and removals
// into the application event "usb-change" (null payload), at most once per half second, the
// last change of a burst included.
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

// The throttle: at most one emit per USB_CHANGE_MIN_INTERVAL. The first report of a quiet
// period passes at once; the reports that follow it within the interval are held, and one
// trailing emit for all of them is due when the interval ends, so that the page's last look
// at the devices comes after the last change.
class UsbChangeThrottle {
 public:
  // The last-emit time starts one second before `start`, so the first report always passes.
  explicit UsbChangeThrottle(MonotonicInstant start);
  // Whether a report seen at `now` passes; when it does, `now` becomes the last-emit time
  // (before the caller emits, so a failed emit still starts a new interval) and nothing is
  // held any more. When it does not, it is held for the trailing emit.
  bool admit(MonotonicInstant now);
  // Whether a held report waits for its trailing emit.
  bool holding() const { return holding_; }
  // How long after `now` the trailing emit is due; zero when it is due already.
  MonotonicDuration trailing_wait(MonotonicInstant now) const;
  // Whether the trailing emit is due at `now` (a report is held and the interval has ended);
  // when it is, `now` becomes the last-emit time and nothing is held.
  bool release_trailing(MonotonicInstant now);

 private:
  MonotonicInstant last_emit_;
  bool holding_ = false;
};

// The task body. Registers a hot-plug watch on `host`; for each emit the throttle allows,
// leading or trailing, checks and emits "usb-change" through `sink`, ignoring a rejected name
// or a failed emit. While a report is held it waits for events only until the trailing emit is
// due (timed on `clock`). Returns, releasing the watch and then the sink, when the
// registration fails or the event stream ends (a held report is then not sent). Blocks its
// thread while waiting: run it on a worker thread.
void usb_hotplug_watcher(std::unique_ptr<EventSink> sink, platform::usb::UsbHost& host,
                         const MonotonicClock& clock);
// The same over the system's USB host and the steady clock.
void usb_hotplug_watcher(std::unique_ptr<EventSink> sink);

}  // namespace tolmi::discovery
