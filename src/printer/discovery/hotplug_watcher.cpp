#include "printer/discovery/hotplug_watcher.hpp"

#include <optional>
#include <variant>

namespace tolmi::discovery {

EventSink::~EventSink() = default;

UsbChangeThrottle::UsbChangeThrottle(MonotonicInstant start)
    : last_emit_(monotonic_minus(start, std::chrono::seconds(1))) {}

bool UsbChangeThrottle::admit(MonotonicInstant now) {
  if (monotonic_elapsed(last_emit_, now) < USB_CHANGE_MIN_INTERVAL) {
    holding_ = true;
    return false;
  }
  last_emit_ = now;
  holding_ = false;  // this emit tells of the held reports too
  return true;
}

MonotonicDuration UsbChangeThrottle::trailing_wait(MonotonicInstant now) const {
  const MonotonicDuration elapsed = monotonic_elapsed(last_emit_, now);
  return elapsed < USB_CHANGE_MIN_INTERVAL ? USB_CHANGE_MIN_INTERVAL - elapsed
                                           : MonotonicDuration::zero();
}

bool UsbChangeThrottle::release_trailing(MonotonicInstant now) {
  if (!holding_ || monotonic_elapsed(last_emit_, now) < USB_CHANGE_MIN_INTERVAL) return false;
  last_emit_ = now;
  holding_ = false;
  return true;
}

namespace {

void emit_usb_change(EventSink& sink) {
  if (sink.check_event_name(USB_CHANGE_EVENT)) {
    (void)sink.emit_event(USB_CHANGE_EVENT);  // a failed emit is ignored
  }
}

}  // namespace

void usb_hotplug_watcher(std::unique_ptr<EventSink> sink, platform::usb::UsbHost& host,
                         const MonotonicClock& clock) {
  auto watch = host.watch_usb_hotplug();
  if (!watch) return;  // no events this run; the sink is released on return
  UsbChangeThrottle throttle(clock.monotonic_now());
  for (;;) {
    platform::usb::HotplugEvent event;
    if (throttle.holding()) {
      const MonotonicInstant now = clock.monotonic_now();
      if (throttle.release_trailing(now)) {
        emit_usb_change(*sink);
        continue;
      }
      std::optional<platform::usb::HotplugEvent> next =
          (*watch)->next_event_within(throttle.trailing_wait(now));
      if (!next) continue;  // the interval is over: the trailing emit is next
      event = std::move(*next);
    } else {
      event = (*watch)->next_event();
    }
    if (std::holds_alternative<platform::usb::HotplugStreamEnd>(event)) break;
    // Arrivals and removals share one throttle; which device changed is not examined.
    if (throttle.admit(clock.monotonic_now())) emit_usb_change(*sink);
  }
  watch->reset();
  sink.reset();
}

}  // namespace tolmi::discovery
