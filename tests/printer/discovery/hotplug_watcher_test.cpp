// The watcher over the in-memory host, with a scripted clock: the whole stream is queued
// before the watcher runs, so it runs to the end of the stream on the test thread.
#include "printer/discovery/hotplug_watcher.hpp"

#include <gtest/gtest.h>

#include "fake_usb_host.hpp"
#include "watcher_support.hpp"

namespace tolmi::discovery {
namespace {

using platform::usb::DeviceArrived;
using platform::usb::DeviceLeft;
using test::at_ms;
using test::RecordingSink;
using test::ScriptedClock;
using test::SinkLog;

// Queues `count` events (arrivals and removals in turn), then the end of the stream.
void queue_events(testing::FakeUsbHost& host, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (i % 2 == 0) {
      host.push_hotplug_event(DeviceArrived{{.vendor_id = 0x046D, .device_id = "fake-9"}});
    } else {
      host.push_hotplug_event(DeviceLeft{"fake-9"});
    }
  }
  host.end_hotplug_stream();
}

std::vector<MonotonicInstant> script(std::int64_t start_ms, std::vector<std::int64_t> event_ms) {
  std::vector<MonotonicInstant> out{at_ms(start_ms)};
  for (std::int64_t ms : event_ms) out.push_back(at_ms(ms));
  return out;
}

TEST(HotplugWatcher, EmitsThrottledUsbChangeAndReleasesEverythingAtEndOfStream) {
  testing::FakeUsbHost host;
  const std::vector<std::int64_t> events{0, 200, 600, 900, 1300};
  queue_events(host, events.size());
  ScriptedClock clock(script(0, events));
  auto log = std::make_shared<SinkLog>();

  usb_hotplug_watcher(std::make_unique<RecordingSink>(log, clock), host, clock);

  EXPECT_EQ(log->emit_times, (std::vector{at_ms(0), at_ms(600), at_ms(1300)}));
  EXPECT_EQ(log->emitted_names, (std::vector<std::string>(3, "usb-change")));
  EXPECT_EQ(log->checked_names, (std::vector<std::string>(3, "usb-change")));
  EXPECT_TRUE(log->released);
  EXPECT_EQ(host.hotplug_watches(), 0);
}

TEST(HotplugWatcher, FailedEmitOrRejectedNameStillStartsANewWindow) {
  for (const bool name_rejected : {false, true}) {
    SCOPED_TRACE(name_rejected ? "name rejected" : "emit fails");
    testing::FakeUsbHost host;
    queue_events(host, 3);
    ScriptedClock clock(script(0, {100, 599, 600}));
    auto log = std::make_shared<SinkLog>();

    usb_hotplug_watcher(std::make_unique<RecordingSink>(log, clock, !name_rejected, !name_rejected),
                        host, clock);

    // The event at 0.599 s falls in the window that the failed attempt at 0.1 s opened.
    EXPECT_EQ(log->checked_names.size(), 2u);
    EXPECT_EQ(log->emit_times, name_rejected ? std::vector<MonotonicInstant>{}
                                             : (std::vector{at_ms(100), at_ms(600)}));
    EXPECT_TRUE(log->released);
  }
}

TEST(HotplugWatcher, FailedRegistrationEndsQuietlyAndReleasesTheSink) {
  testing::FakeUsbHost host;
  host.fail_hotplug("Protocol not supported");
  ScriptedClock clock(script(0, {}));
  auto log = std::make_shared<SinkLog>();

  usb_hotplug_watcher(std::make_unique<RecordingSink>(log, clock), host, clock);

  EXPECT_TRUE(log->released);
  EXPECT_TRUE(log->checked_names.empty());
  EXPECT_EQ(host.hotplug_watches(), 0);
}

}  // namespace
}  // namespace tolmi::discovery
