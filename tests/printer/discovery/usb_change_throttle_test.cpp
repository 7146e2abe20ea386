#include <chrono>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "printer/discovery/hotplug_watcher.hpp"
#include "watcher_support.hpp"

namespace tolmi::discovery {
namespace {

using std::chrono::nanoseconds;

using test::at_ns;

struct ThrottleCase {
  const char* name;
  std::vector<std::int64_t> events_ns;  // after the watcher's start
  std::vector<std::int64_t> emits_ns;
};
void PrintTo(const ThrottleCase& c, std::ostream* os) {
  *os << c.name;
}

class UsbChangeThrottleTest : public testing::TestWithParam<ThrottleCase> {};

TEST_P(UsbChangeThrottleTest, PassesLeadingEdgeOfEachHalfSecond) {
  UsbChangeThrottle throttle(at_ns(0));
  std::vector<std::int64_t> emits;
  for (std::int64_t t : GetParam().events_ns) {
    if (throttle.admit(at_ns(t))) emits.push_back(t);
  }
  EXPECT_EQ(emits, GetParam().emits_ns);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UsbChangeThrottleTest,
    testing::Values(
        ThrottleCase{"FirstEventAtStartPasses", {0}, {0}},
        ThrottleCase{"ExactlyHalfSecondPasses", {100, 500'000'100}, {100, 500'000'100}},
        ThrottleCase{"JustUnderHalfSecondIsDropped", {100, 500'000'099}, {100}},
        ThrottleCase{"Burst",
                     {0, 200'000'000, 600'000'000, 900'000'000, 1'300'000'000},
                     {0, 600'000'000, 1'300'000'000}},
        // A dropped event does not move the window: the next pass is 0.5 s after the emit.
        ThrottleCase{"DroppedEventsDoNotExtendTheWindow",
                     {0, 400'000'000, 499'999'999, 500'000'000},
                     {0, 500'000'000}},
        // The first event arrives right after the start: within a second of the start, yet
        // it passes because the last-emit time starts one second earlier.
        ThrottleCase{"FirstEventSoonAfterStartPasses", {1, 2}, {1}},
        // An instant before the last emit counts as no time elapsed.
        ThrottleCase{
            "EarlierInstantCountsAsZero", {2'000'000'000, 1'000'000'000}, {2'000'000'000}}),
    [](const testing::TestParamInfo<ThrottleCase>& info) { return info.param.name; });

TEST(MonotonicClock, ElapsedIsZeroWhenLaterIsEarlierAndMinusMovesBack) {
  EXPECT_EQ(monotonic_elapsed(at_ns(5), at_ns(3)), nanoseconds(0));
  EXPECT_EQ(monotonic_elapsed(at_ns(3), at_ns(5)), nanoseconds(2));
  EXPECT_EQ(monotonic_minus(at_ns(0), std::chrono::seconds(1)), at_ns(-1'000'000'000));
  const SteadyMonotonicClock clock;
  const MonotonicInstant first = clock.monotonic_now();
  EXPECT_LE(first, clock.monotonic_now());
}

}  // namespace
}  // namespace tolmi::discovery
