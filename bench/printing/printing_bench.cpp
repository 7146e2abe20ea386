// Printing a 200-line receipt with a fiscal QR code:
//  - from its JSON text to the queued ESC/POS bytes (parse, record read, open over the
//    in-memory host, layout), beside nlohmann's bare parse of the same text in the same run;
//    the goal is the whole pipeline within three times the bare parse;
//  - the sending loop's cost per transfer over the in-memory host (recording off), and the
//    heap allocations it makes: each command goes out from the queue's one joined buffer, so
//    the goal is none.
// Figures are printed at the end; nothing here fails on a time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fake_usb_host.hpp"
#include "platform/json/json.hpp"
#include "printer/receipt/receipt_layout.hpp"
#include "printer/receipt/receipt_record.hpp"
#include "receipt_fixture.hpp"
#include "timing.hpp"

// Heap allocations so far (alloc_counter.cpp replaces the global operator new).
long allocation_count();

namespace {

using tolmi::receipt::PrinterObject;

constexpr std::uint16_t VENDOR = 0x0416;
constexpr std::uint16_t PRODUCT = 0x5011;

std::string receipt_text(int lines) {
  return tolmi::bench::receipt_json_text(
      lines, "https://fiscal.example.test/check?doc=123&sum=1493.82&sig=" + std::string(200, 'A'));
}

const std::string& text() {
  static const std::string t = receipt_text(200);
  return t;
}

tolmi::testing::FakeUsbHost& host() {
  static tolmi::testing::FakeUsbHost* h = [] {
    auto* fake = new tolmi::testing::FakeUsbHost;
    fake->add_device({.vendor_id = VENDOR, .product_id = PRODUCT, .device_class = 7});
    fake->set_recording(false);
    return fake;
  }();
  return *h;
}

PrinterObject open_printer() {
  auto connection = tolmi::receipt::open_usb_printer_driver(host(), VENDOR, PRODUCT);
  if (!connection) std::abort();
  return tolmi::receipt::new_printer(std::move(*connection));
}

// JSON text to the queued bytes of the whole receipt, cut included, nothing sent.
std::size_t queue_from_json() {
  auto value = tolmi::platform::json::parse(text());
  auto data = tolmi::receipt::read_receipt_argument(*value);
  if (!data) std::abort();
  PrinterObject printer = open_printer();
  if (!tolmi::receipt::layout_receipt(printer, *data)) std::abort();
  printer.queue({0x1D, 0x56, 0x41, 0x00});
  return printer.queued_count();
}

void BM_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_NlohmannParse);

void BM_JsonToQueuedEscPos(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(queue_from_json());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_JsonToQueuedEscPos);

// A queue of the receipt's commands, laid out once.
const tolmi::receipt::ReceiptData& receipt() {
  static const tolmi::receipt::ReceiptData data = [] {
    auto value = tolmi::platform::json::parse(text());
    return *tolmi::receipt::read_receipt_argument(*value);
  }();
  return data;
}

// The sending loop alone: the queue is laid out with the timer paused, then sent.
void BM_SendQueue(benchmark::State& state) {
  std::size_t transfers = 0;
  for (auto _ : state) {
    state.PauseTiming();
    PrinterObject printer = open_printer();
    (void)tolmi::receipt::layout_receipt(printer, receipt());
    transfers += printer.queued_count();
    state.ResumeTiming();
    if (!tolmi::receipt::printer_print(printer)) std::abort();
  }
  state.counters["transfers_per_send"] =
      static_cast<double>(transfers) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SendQueue);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const double bare = tolmi::bench::best_mean_microseconds(
      [] {
        auto v = nlohmann::json::parse(text());
        benchmark::DoNotOptimize(v);
      },
      300);
  const double pipeline = tolmi::bench::best_mean_microseconds(
      [] { benchmark::DoNotOptimize(queue_from_json()); }, 300);

  // The sending loop: time and allocations of printer_print over one laid-out queue.
  constexpr int kSends = 300;
  double send_total_us = 0;
  long send_allocations = 0;
  std::size_t transfers = 0;
  for (int i = 0; i < kSends; ++i) {
    PrinterObject printer = open_printer();
    (void)tolmi::receipt::layout_receipt(printer, receipt());
    transfers += printer.queued_count();
    const long before = allocation_count();
    const auto start = std::chrono::steady_clock::now();
    if (!tolmi::receipt::printer_print(printer)) std::abort();
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    send_allocations += allocation_count() - before;
    send_total_us += took.count();
  }

  std::printf("200-line receipt with a QR code, %zu bytes of JSON text, %zu queued commands\n",
              text().size(), queue_from_json());
  std::printf("  nlohmann parse alone:                 %9.1f us\n", bare);
  std::printf("  JSON text to queued ESC/POS bytes:    %9.1f us\n", pipeline);
  std::printf("  ratio: %.2f (goal: at most 3.00)\n", pipeline / bare);
  std::printf("  sending over the in-memory host:      %9.1f ns per transfer\n",
              send_total_us * 1000.0 / static_cast<double>(transfers));
  std::printf("  heap allocations while sending:       %9.3f per transfer (goal: 0)\n",
              static_cast<double>(send_allocations) / static_cast<double>(transfers));
  return 0;
}
