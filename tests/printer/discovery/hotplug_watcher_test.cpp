// The watcher over a host whose hot-plug events happen on a virtual clock: the whole stream
// runs on the test thread, and the waits for a trailing emit take no real time.
#include "printer/discovery/hotplug_watcher.hpp"

#include <ostream>

#include <gtest/gtest.h>

#include "watcher_support.hpp"

namespace tolmi::discovery {
namespace {

using platform::usb::DeviceArrived;
using platform::usb::DeviceLeft;
using test::at_ns;
using test::RecordingSink;
using test::SinkLog;
using test::TimelineHost;
using test::VirtualClock;

constexpr std::int64_t MS = 1'000'000;

// Arrivals and removals in turn at the given instants after the watcher's start.
TimelineHost::Timeline timeline(const std::vector<std::int64_t>& events_ns) {
  TimelineHost::Timeline out;
  for (std::size_t i = 0; i < events_ns.size(); ++i) {
    if (i % 2 == 0) {
      out.emplace_back(at_ns(events_ns[i]),
                       DeviceArrived{{.vendor_id = 0x046D, .device_id = "fake-9"}});
    } else {
      out.emplace_back(at_ns(events_ns[i]), DeviceLeft{"fake-9"});
    }
  }
  return out;
}

struct WatcherRun {
  std::shared_ptr<SinkLog> log = std::make_shared<SinkLog>();
  int watches_left = -1;
};

WatcherRun run_watcher(const std::vector<std::int64_t>& events_ns, std::int64_t end_ns,
                       bool accept_name = true, bool emit_fails = false) {
  VirtualClock clock(at_ns(0));
  TimelineHost host(clock, timeline(events_ns), at_ns(end_ns));
  WatcherRun run;
  usb_hotplug_watcher(std::make_unique<RecordingSink>(run.log, clock, accept_name, emit_fails),
                      host, clock);
  run.watches_left = host.watches;
  return run;
}

struct WatcherCase {
  const char* name;
  std::vector<std::int64_t> events_ns;  // after the watcher's start
  std::vector<std::int64_t> emits_ns;
  std::int64_t end_ns = 0;  // the end of the stream; 0: ten seconds after the last event
};
void PrintTo(const WatcherCase& c, std::ostream* os) {
  *os << c.name;
}

class HotplugWatcherTiming : public testing::TestWithParam<WatcherCase> {};

TEST_P(HotplugWatcherTiming, EmitsLeadingEdgeAndOneTrailingEmitPerHeldInterval) {
  const WatcherCase& c = GetParam();
  const std::int64_t end =
      c.end_ns != 0 ? c.end_ns : (c.events_ns.empty() ? 0 : c.events_ns.back()) + 10'000 * MS;
  const WatcherRun run = run_watcher(c.events_ns, end);
  std::vector<MonotonicInstant> expected;
  for (std::int64_t t : c.emits_ns) expected.push_back(at_ns(t));
  EXPECT_EQ(run.log->emit_times, expected);
  EXPECT_EQ(run.log->emitted_names, std::vector<std::string>(c.emits_ns.size(), "usb-change"));
  EXPECT_TRUE(run.log->released);
  EXPECT_EQ(run.watches_left, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HotplugWatcherTiming,
    testing::Values(
        WatcherCase{"LoneReportGivesOneEmit", {100 * MS}, {100 * MS}},
        WatcherCase{"BurstGivesLeadingAndOneTrailingEmit",
                    {0, 100 * MS, 200 * MS, 300 * MS, 499 * MS},
                    {0, 500 * MS}},
        // Unplugged and plugged in again within half a second: the page hears of both.
        WatcherCase{"UnplugAndReplug", {1000 * MS, 1300 * MS}, {1000 * MS, 1500 * MS}},
        // A trailing emit starts an interval of its own.
        WatcherCase{"LongBurstEmitsEveryHalfSecond",
                    {0, 200 * MS, 600 * MS, 900 * MS, 1300 * MS},
                    {0, 500 * MS, 1000 * MS, 1500 * MS}},
        WatcherCase{"ExactlyHalfSecondLaterPasses", {100, 500 * MS + 100}, {100, 500 * MS + 100}},
        WatcherCase{"JustUnderHalfSecondIsHeldUntilTheIntervalEnds",
                    {100, 500 * MS + 99},
                    {100, 500 * MS + 100}},
        // A report that comes just as the trailing emit falls due is told by one emit.
        WatcherCase{
            "ReportAtTheTrailingInstantGivesOneEmit", {0, 200 * MS, 500 * MS}, {0, 500 * MS}},
        // After a trailing emit the watcher waits for the next report without a deadline.
        WatcherCase{
            "QuietAfterTheTrailingEmit", {0, 100 * MS, 5000 * MS}, {0, 500 * MS, 5000 * MS}},
        // The stream ends while a report is held: the watcher ends at once.
        WatcherCase{"StreamEndsWhileHolding", {0, 100 * MS}, {0}, 200 * MS},
        WatcherCase{"NoReportsNoEmit", {}, {}, 1000 * MS}),
    [](const testing::TestParamInfo<WatcherCase>& info) { return info.param.name; });

TEST(HotplugWatcher, FailedEmitOrRejectedNameStillStartsANewInterval) {
  for (const bool name_rejected : {false, true}) {
    SCOPED_TRACE(name_rejected ? "name rejected" : "emit fails");
    // The report at 0.599 s falls in the interval that the failed attempt at 0.1 s opened; its
    // trailing attempt at 0.6 s fails too and still opens the interval that holds the report
    // at 0.7 s until 1.1 s.
    const WatcherRun run =
        run_watcher({100 * MS, 599 * MS, 700 * MS}, 5000 * MS, !name_rejected, !name_rejected);
    EXPECT_EQ(run.log->checked_names.size(), 3u);
    EXPECT_EQ(run.log->emit_times,
              name_rejected ? std::vector<MonotonicInstant>{}
                            : (std::vector{at_ns(100 * MS), at_ns(600 * MS), at_ns(1100 * MS)}));
    EXPECT_TRUE(run.log->released);
  }
}

TEST(HotplugWatcher, FailedRegistrationEndsQuietlyAndReleasesTheSink) {
  VirtualClock clock(at_ns(0));
  TimelineHost host(clock, timeline({0}), at_ns(MS));
  host.fail_registration = true;
  auto log = std::make_shared<SinkLog>();

  usb_hotplug_watcher(std::make_unique<RecordingSink>(log, clock), host, clock);

  EXPECT_TRUE(log->released);
  EXPECT_TRUE(log->checked_names.empty());
  EXPECT_EQ(host.watches, 0);
}

}  // namespace
}  // namespace tolmi::discovery
