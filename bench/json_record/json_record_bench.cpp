// Reading a 200-line receipt from its JSON text: the program's parse plus the record read,
// against nlohmann's own parse of the same text alone. The goal is that the program's whole
// read costs no more than half again as much as the bare parse; the ratio is printed at the
// end and nothing here fails on a time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "platform/json/json.hpp"
#include "printer/receipt/receipt_record.hpp"
#include "receipt_fixture.hpp"
#include "timing.hpp"

namespace {

std::string receipt_text(int lines) {
  return tolmi::bench::receipt_json_text(lines, "https://example.test/check?id=123");
}

const std::string& text() {
  static const std::string t = receipt_text(200);
  return t;
}

void BM_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_NlohmannParse);

void BM_ParseAndReadReceipt(benchmark::State& state) {
  for (auto _ : state) {
    auto v = tolmi::platform::json::parse(text());
    auto r = tolmi::receipt::read_receipt_argument(*v);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_ParseAndReadReceipt);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // The two figures of the goal side by side, taken in the same run.
  constexpr int kRuns = 300;
  const double bare = tolmi::bench::best_mean_microseconds(
      [] {
        auto v = nlohmann::json::parse(text());
        benchmark::DoNotOptimize(v);
      },
      kRuns);
  const double ours = tolmi::bench::best_mean_microseconds(
      [] {
        auto v = tolmi::platform::json::parse(text());
        auto r = tolmi::receipt::read_receipt_argument(*v);
        benchmark::DoNotOptimize(r);
      },
      kRuns);
  std::printf("200-line receipt, %zu bytes of JSON text\n", text().size());
  std::printf("  nlohmann parse alone:          %9.1f us\n", bare);
  std::printf("  parse + receipt record read:   %9.1f us\n", ours);
  std::printf("  ratio: %.2f (goal: at most 1.50)\n", ours / bare);
  return 0;
}
