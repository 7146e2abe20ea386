#pragma once
// Timing for the figures that the benchmarks print beside Google Benchmark's own table.
#include <algorithm>
#include <chrono>

namespace tolmi::bench {

// The best of five rounds of the mean time of one run of `work`, in microseconds, after a
// short warm-up: a figure stable enough to put two measurements of one run side by side.
template <typename F>
double best_mean_microseconds(F work, int runs) {
  using Clock = std::chrono::steady_clock;
  for (int i = 0; i < runs / 5 + 1; ++i) work();  // warm up
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    const auto start = Clock::now();
    for (int i = 0; i < runs; ++i) work();
    const std::chrono::duration<double, std::micro> took = Clock::now() - start;
    best = std::min(best, took.count() / runs);
  }
  return best;
}

}  // namespace tolmi::bench
