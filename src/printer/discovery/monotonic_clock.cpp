/*
 * Provides the steady clock behind the MonotonicClock interface, plus arithmetic on instants whose
 * elapsed time is clamped so it never comes out negative.
 */
#include "printer/discovery/monotonic_clock.hpp"

namespace tolmi::discovery {

MonotonicClock::~MonotonicClock() = default;

MonotonicInstant SteadyMonotonicClock::monotonic_now() const {
  return std::chrono::steady_clock::now();
}

MonotonicInstant monotonic_minus(MonotonicInstant instant, MonotonicDuration duration) {
  return instant - duration;
}

MonotonicDuration monotonic_elapsed(MonotonicInstant earlier, MonotonicInstant later) {
  // Equal or reversed instants give zero, not a negative span.
  if (later <= earlier) return MonotonicDuration::zero();
  return std::chrono::duration_cast<MonotonicDuration>(later - earlier);
}

}  // namespace tolmi::discovery
