// Printing a 200-line receipt with a fiscal QR code:
//  - from its JSON text to the queued ESC/POS bytes (parse, record read, open over the
//    in-memory host, layout), beside nlohmann's bare parse of the same text in the same run;
//    the goal is the whole pipeline within three times the bare parse;
//  - print_receipt to a virtual printer through the real libudev and libusb code under
//    umockdev: the time per receipt and per bulk OUT transfer (one per queued command),
//    beside the same bytes sent as one transfer, for scale. Both include opening the printer,
//    claiming its interface and releasing it.
// Run it under umockdev-wrapper (the testbed stops the program with a message otherwise).
// Figures are printed at the end; nothing here fails on a time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fake_usb_host.hpp"
#include "platform/json/json.hpp"
#include "platform/usb/usb_host.hpp"
#include "printer/receipt/receipt_layout.hpp"
#include "printer/receipt/receipt_record.hpp"
#include "receipt_fixture.hpp"
#include "timing.hpp"
#include "usb_testbed.hpp"

namespace {

using tolmi::receipt::PrinterObject;
using tolmi::testing::Bytes;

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

const tolmi::receipt::ReceiptData& receipt() {
  static const tolmi::receipt::ReceiptData data = [] {
    auto value = tolmi::platform::json::parse(text());
    return *tolmi::receipt::read_receipt_argument(*value);
  }();
  return data;
}

// --- JSON text to queued bytes, over the in-memory host ---

tolmi::testing::FakeUsbHost& fake_host() {
  static tolmi::testing::FakeUsbHost* h = [] {
    auto* fake = new tolmi::testing::FakeUsbHost;
    fake->add_device({.vendor_id = VENDOR, .product_id = PRODUCT, .device_class = 7});
    fake->set_recording(false);
    return fake;
  }();
  return *h;
}

// JSON text to the queued bytes of the whole receipt, cut included, nothing sent.
std::size_t queue_from_json() {
  auto value = tolmi::platform::json::parse(text());
  auto data = tolmi::receipt::read_receipt_argument(*value);
  if (!data) std::abort();
  auto connection = tolmi::receipt::open_usb_printer_driver(fake_host(), VENDOR, PRODUCT);
  if (!connection) std::abort();
  PrinterObject printer = tolmi::receipt::new_printer(std::move(*connection));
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

// --- Sending to the virtual printer through libusb ---

// What one print_receipt sends: its transfers, and the same bytes joined.
struct Sent {
  std::size_t transfers = 0;
  Bytes joined;
};
Sent sent;

void print_over_usb() {
  auto& host = tolmi::platform::usb::system_usb_host();
  if (!tolmi::receipt::print_receipt(host, receipt(), VENDOR, PRODUCT)) std::abort();
}

// The same bytes as one bulk OUT transfer: open, one transfer, release.
void send_as_one_transfer() {
  auto& host = tolmi::platform::usb::system_usb_host();
  auto connection = tolmi::receipt::open_usb_printer_driver(host, VENDOR, PRODUCT);
  if (!connection) std::abort();
  PrinterObject printer = tolmi::receipt::new_printer(std::move(*connection));
  printer.append(sent.joined);
  printer.end_command();
  if (!tolmi::receipt::printer_print(printer)) std::abort();
}

void BM_PrintReceiptOverUsb(benchmark::State& state) {
  for (auto _ : state) print_over_usb();
  state.counters["transfers"] = static_cast<double>(sent.transfers);
  state.counters["per_transfer"] = benchmark::Counter(
      static_cast<double>(sent.transfers),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
// Wall-clock time: the transfers wait on libusb and umockdev threads.
BENCHMARK(BM_PrintReceiptOverUsb)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SameBytesAsOneTransfer(benchmark::State& state) {
  for (auto _ : state) send_as_one_transfer();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sent.joined.size()));
}
BENCHMARK(BM_SameBytesAsOneTransfer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The virtual printer, before anything opens libusb or a udev monitor.
  auto& testbed = tolmi::testing::UsbTestbed::instance();
  const std::string printer = testbed.add_device(
      {.vendor_id = VENDOR, .product_id = PRODUCT, .device_class = 7, .product = "Bench Printer"});

  // One receipt first, to learn what it sends.
  print_over_usb();
  const auto transfers = testbed.out_transfers(printer);
  sent.transfers = transfers.size();
  for (const auto& t : transfers) sent.joined.insert(sent.joined.end(), t.begin(), t.end());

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
  const double printed = tolmi::bench::best_mean_microseconds(print_over_usb, 2);
  const double one_transfer = tolmi::bench::best_mean_microseconds(send_as_one_transfer, 20);

  std::printf("200-line receipt with a QR code, %zu bytes of JSON text, %zu queued commands\n",
              text().size(), queue_from_json());
  std::printf("  nlohmann parse alone:                 %9.1f us\n", bare);
  std::printf("  JSON text to queued ESC/POS bytes:    %9.1f us\n", pipeline);
  std::printf("  ratio: %.2f (goal: at most 3.00)\n", pipeline / bare);
  std::printf("print_receipt to a virtual printer (umockdev, libusb): %zu transfers, %zu bytes\n",
              sent.transfers, sent.joined.size());
  std::printf("  whole receipt:                        %9.1f us\n", printed);
  std::printf("  per transfer:                         %9.1f us\n",
              printed / static_cast<double>(sent.transfers));
  std::printf("  the same bytes as one transfer:       %9.1f us\n", one_transfer);
  return 0;
}
