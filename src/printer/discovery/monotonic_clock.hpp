#pragma once
// A monotonic clock behind a small interface, so that the hot-plug throttle can be driven by
// a scripted clock in tests.
#include <chrono>

namespace tolmi::discovery {

// An instant of the monotonic clock (whole seconds and nanoseconds since an arbitrary start).
using MonotonicInstant = std::chrono::steady_clock::time_point;
using MonotonicDuration = std::chrono::nanoseconds;

class MonotonicClock {
 public:
  virtual ~MonotonicClock();
  virtual MonotonicInstant monotonic_now() const = 0;
};

// The process's steady clock.
class SteadyMonotonicClock final : public MonotonicClock {
 public:
  MonotonicInstant monotonic_now() const override;
};

// `instant` moved back by `duration`.
MonotonicInstant monotonic_minus(MonotonicInstant instant, MonotonicDuration duration);
// The time from `earlier` to `later`; zero when `later` lies before `earlier`.
MonotonicDuration monotonic_elapsed(MonotonicInstant earlier, MonotonicInstant later);

}  // namespace tolmi::discovery
