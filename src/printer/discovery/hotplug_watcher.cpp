#include "printer/discovery/hotplug_watcher.hpp"

#include <variant>

namespace tolmi::discovery {

EventSink::~EventSink() = default;

UsbChangeThrottle::UsbChangeThrottle(MonotonicInstant start)
    : last_emit_(monotonic_minus(start, std::chrono::seconds(1))) {}

bool UsbChangeThrottle::admit(MonotonicInstant now) {
  if (monotonic_elapsed(last_emit_, now) < USB_CHANGE_MIN_INTERVAL) return false;
  last_emit_ = now;
  return true;
}

void usb_hotplug_watcher(std::unique_ptr<EventSink> sink, platform::usb::UsbHost& host,
                         const MonotonicClock& clock) {
  auto watch = host.watch_usb_hotplug();
  if (!watch) return;  // no events this run; the sink is released on return
  UsbChangeThrottle throttle(clock.monotonic_now());
  for (;;) {
    const platform::usb::HotplugEvent event = (*watch)->next_event();
    if (std::holds_alternative<platform::usb::HotplugStreamEnd>(event)) break;
    // Arrivals and removals share one throttle; which device changed is not examined.
    if (!throttle.admit(clock.monotonic_now())) continue;
    if (sink->check_event_name(USB_CHANGE_EVENT)) {
      (void)sink->emit_event(USB_CHANGE_EVENT);  // a failed emit is ignored
    }
  }
  watch->reset();
  sink.reset();
}

}  // namespace tolmi::discovery
