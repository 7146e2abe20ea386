// The cost of a call with a large byte body through the real page bridge: the shell's real
// WebKitGTK window under Xvfb, with the bridge's relay, native handler and admission, and a
// page that sends one call of `size` bytes at a time. A page of a foreign origin
// (https://foreign.example) is refused; the same call from the application's origin
// (https://app.example, granted here) reaches a command that only counts the bytes, for
// comparison. A refused call should cost the same whatever the size of its body.
//
// The same page also calls commands with long names (`size` bytes of "x", with or without the
// "plugin:" prefix) and empty arguments: refused from the foreign page, and from the
// application's page answered "Command <name> not found". Such a call too should cost the same
// whatever the length of its name.
//
// And a real click (XTest) on a link whose address is 10 MiB long, from the application's page:
// a "mailto:" address, which no handler can be given, beside the same under "foo:", which the
// view drops, each as a plain link (the navigation policy decides) and as a link with target
// "_blank" (the opener's link script decides). The time runs from the pointer's move onto the
// link to the answer of a call that the page sends after the click (see refusal_page.html),
// and, for a plain link, until the navigation policy has been asked.
//
// Figures per call: the time from the page's call to its answer (manual time), the UI
// thread's longest pause meanwhile ("ui_stall_ms": the largest gap between the ticks of a
// 1 ms timer on the main loop), and the UI process's peak resident size so far
// ("ui_peak_rss_MiB"). It reports and never fails on a figure.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "display.hpp"
#include "platform/webview/app_core.hpp"
#include "platform/webview/webview.hpp"
#include "tolmi/embedded/bench_refusal_page.hpp"
#include "x_pointer.hpp"

namespace {

using namespace tolmi::platform::webview;

constexpr const char* FOREIGN_BASE = "https://foreign.example/";
constexpr const char* APP_BASE = "https://app.example/";

std::optional<tolmi::apptest::Display> display;
std::string work_folder;  // the display's logs and the web view's data
WebKitWebView* view = nullptr;
std::string shown_base;
int sequence = 0;

std::string title() {
  const char* text = webkit_web_view_get_title(view);
  return text != nullptr ? text : "";
}

// Runs the main loop until `done` holds; false when `seconds` pass first.
template <typename F>
bool iterate_until(F done, int seconds) {
  const gint64 deadline = g_get_monotonic_time() + gint64{seconds} * 1000000;
  while (!done()) {
    if (g_get_monotonic_time() > deadline) return false;
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

bool show_page(const char* base) {
  if (shown_base == base) return true;
  const std::string page(tolmi::embedded::bench_refusal_page_text());
  webkit_web_view_load_html(view, page.c_str(), base);
  shown_base = base;
  return iterate_until([] { return title() == "ready"; }, 30);
}

// The largest gap between the ticks of a 1 ms timer while it runs.
struct StallMeter {
  gint64 last = g_get_monotonic_time();
  gint64 longest = 0;
  guint source = g_timeout_add(1, &StallMeter::tick, this);
  ~StallMeter() { g_source_remove(source); }
  static gboolean tick(gpointer data) {
    auto* meter = static_cast<StallMeter*>(data);
    const gint64 now = g_get_monotonic_time();
    meter->longest = std::max(meter->longest, now - meter->last);
    meter->last = now;
    return G_SOURCE_CONTINUE;
  }
};

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Runs `script(seq)` in the page once per iteration and waits for its answer, which must hold
// `expected`; records the figures of the header.
template <typename Script>
void measure_calls(benchmark::State& state, const char* base, Script script,
                   const std::string& expected) {
  if (!show_page(base)) {
    state.SkipWithError("the page did not load");
    return;
  }
  double stall_ms = 0;
  for (auto _ : state) {
    const std::string seq = std::to_string(++sequence);
    StallMeter meter;
    const gint64 start = g_get_monotonic_time();
    webkit_web_view_evaluate_javascript(view, script(seq).c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    const bool answered = iterate_until([&] { return title().starts_with(seq + ":"); }, 120);
    const gint64 took = g_get_monotonic_time() - start;
    if (!answered || title().find(expected) == std::string::npos) {
      state.SkipWithError(("unexpected answer: " + title()).c_str());
      return;
    }
    state.SetIterationTime(static_cast<double>(took) / 1e6);
    stall_ms = std::max(stall_ms, static_cast<double>(meter.longest) / 1000.0);
  }
  state.counters["ui_stall_ms"] = stall_ms;
  state.counters["ui_peak_rss_MiB"] = peak_rss_mib();
}

void call_with_body(benchmark::State& state, const char* base, const char* expected) {
  const auto size = static_cast<long>(state.range(0));
  measure_calls(
      state, base,
      [size](const std::string& seq) { return "run(" + std::to_string(size) + ", " + seq + ")"; },
      expected);
  state.counters["body_MiB"] = static_cast<double>(size) / (1024.0 * 1024.0);
}

// A call named `prefix` and `size` times "x", with empty arguments, answered with "Command
// <name>" and `ending`; the page reports the answer's length, first and last 24 characters.
void call_with_long_name(benchmark::State& state, const char* base, const std::string& prefix,
                         const std::string& ending) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string start = "Command " + prefix + std::string(std::min<std::size_t>(size, 24), 'x');
  const std::string end = std::string(std::min<std::size_t>(size, 24), 'x') + ending;
  const std::size_t length = 8 + prefix.size() + size + ending.size();
  const std::string expected = ":err:" + std::to_string(length) + ":" + start.substr(0, 24) + "|" +
                               end.substr(end.size() - 24);
  measure_calls(
      state, base,
      [&prefix, size](const std::string& seq) {
        return "runName('" + prefix + "', " + std::to_string(size) + ", " + seq + ")";
      },
      expected);
  state.counters["name_MiB"] = static_cast<double>(size) / (1024.0 * 1024.0);
}

// How many times the view's navigation policy has been asked, from a hook that runs before
// any handler.
int policy_decisions = 0;
gboolean count_policy_decision(GSignalInvocationHint*, guint, const GValue*, gpointer) {
  ++policy_decisions;
  return TRUE;
}

// Clicks, once per iteration, a link to `scheme` and then "a" up to 10 MiB, with target
// "_blank" when `blank`; the pointer starts off the link each time, so the hover is timed too.
void click_long_link(benchmark::State& state, const char* scheme, bool blank) {
  if (!show_page(APP_BASE)) {
    state.SkipWithError("the page did not load");
    return;
  }
  constexpr int SIZE = 10 * 1024 * 1024;
  const auto run_script = [](const std::string& script) {
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  };
  const auto answered = [](const std::string& text) {
    return iterate_until([&] { return title() == text; }, 120);
  };
  std::string seq = std::to_string(++sequence);
  run_script("showLink('" + std::string(scheme) + "', " + std::to_string(SIZE) + ", " +
             (blank ? "true" : "false") + ", '" + seq + "')");
  if (!answered(seq + ":shown")) {
    state.SkipWithError(("the link was not shown: " + title()).c_str());
    return;
  }
  GtkWidget* widget = GTK_WIDGET(view);
  double stall_ms = 0;
  for (auto _ : state) {
    seq = std::to_string(++sequence);
    run_script("armClick('" + seq + "')");
    if (!answered(seq + ":armed") || !tolmi::testing::x_pointer_to(widget, 400, 300, 0)) {
      state.SkipWithError("the click could not be prepared");
      return;
    }
    // Lets the pointer's move off the link arrive before the timing starts.
    const gint64 settled = g_get_monotonic_time() + 100'000;
    while (g_get_monotonic_time() < settled) {
      if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    }
    const int decisions = policy_decisions;
    StallMeter meter;
    const gint64 start = g_get_monotonic_time();
    tolmi::testing::x_pointer_to(widget, 150, 20, 1);
    const bool done = iterate_until(
        [&] { return title() == seq + ":ok:clicked" && (blank || policy_decisions > decisions); },
        120);
    const gint64 took = g_get_monotonic_time() - start;
    if (!done) {
      state.SkipWithError(("the click was not handled: " + title()).c_str());
      return;
    }
    state.SetIterationTime(static_cast<double>(took) / 1e6);
    stall_ms = std::max(stall_ms, static_cast<double>(meter.longest) / 1000.0);
  }
  state.counters["ui_stall_ms"] = stall_ms;
  state.counters["ui_peak_rss_MiB"] = peak_rss_mib();
  state.counters["address_MiB"] = SIZE / (1024.0 * 1024.0);
}

void BM_RefusedCall(benchmark::State& state) {
  call_with_body(state, FOREIGN_BASE, ":err:Command sink not allowed by ACL");
}
// A foreign page's call with a long name: an own command's name, then a built-in's.
void BM_RefusedLongName(benchmark::State& state) {
  call_with_long_name(state, FOREIGN_BASE, "", " not allowed by ACL");
}
void BM_RefusedLongBuiltInName(benchmark::State& state) {
  call_with_long_name(state, FOREIGN_BASE, "plugin:", " not allowed by ACL");
}
// The application's own page calling a long name that no command has.
void BM_UnknownLongName(benchmark::State& state) {
  call_with_long_name(state, APP_BASE, "", " not found");
}
void BM_AdmittedCall(benchmark::State& state) {
  call_with_body(state, APP_BASE, ":ok:");
}

constexpr long MIB = 1024 * 1024;
// The clicks run first, before any large body; the peak resident size is the process's, so
// run one click alone (--benchmark_filter) for a figure of its own.
void BM_LongLinkClick(benchmark::State& state, const char* scheme, bool blank) {
  click_long_link(state, scheme, blank);
}
void link_clicks(benchmark::internal::Benchmark* bench) {
  bench->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK_CAPTURE(BM_LongLinkClick, plain_foo, "foo:", false)->Apply(link_clicks);
BENCHMARK_CAPTURE(BM_LongLinkClick, plain_mailto, "mailto:", false)->Apply(link_clicks);
BENCHMARK_CAPTURE(BM_LongLinkClick, blank_foo, "foo:", true)->Apply(link_clicks);
BENCHMARK_CAPTURE(BM_LongLinkClick, blank_mailto, "mailto:", true)->Apply(link_clicks);
BENCHMARK(BM_RefusedCall)
    ->Arg(0)
    ->Arg(MIB)
    ->Arg(50 * MIB)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// The long names run before the admitted 50 MiB body, so that the peak resident size they
// report is their own rather than that body's.
void long_names(benchmark::internal::Benchmark* bench) {
  bench->Arg(64)->Arg(MIB)->Arg(50 * MIB)->Iterations(5)->UseManualTime();
  bench->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_RefusedLongName)->Apply(long_names);
BENCHMARK(BM_RefusedLongBuiltInName)->Apply(long_names);
BENCHMARK(BM_UnknownLongName)->Apply(long_names);
BENCHMARK(BM_AdmittedCall)
    ->Arg(50 * MIB)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  display.reset();  // stops Xvfb
  std::error_code ignored;
  std::filesystem::remove_all(work_folder, ignored);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  char folder[] = "/tmp/tolmi-bridge-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) return 1;
  work_folder = folder;
  auto started = tolmi::apptest::Display::start(folder, false);
  if (!started) {
    std::fprintf(stderr, "no display: %s\n", started.error().c_str());
    return 1;
  }
  display = std::move(*started);
  setenv("DISPLAY", display->name().c_str(), 1);
  setenv("XDG_DATA_HOME", (std::string(folder) + "/data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (std::string(folder) + "/cache").c_str(), 1);

  tolmi::config::ContextValues values;
  values.remote_pattern = std::string(APP_BASE) + "*";
  auto context = tolmi::config::build_app_context(tolmi::config::embedded_assets(), values);
  if (!context) {
    std::fprintf(stderr, "context: %s\n", context.error().c_str());
    finish(1);
  }
  AppBuilder builder = shell_builder_default();
  // As the program has it: the system's launcher, and the link script.
  register_plugin(builder, init_url_opener_plugin(true));
  set_command_handler(builder, [](CommandCall& call) {
    if (call.name != "sink") return false;
    const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&call.arguments);
    call.responder.resolve_json(std::to_string(bytes != nullptr ? bytes->size() : 0));
    return true;
  });
  set_setup_hook(builder, [](ApplicationHandle& app) -> std::expected<void, ShellError> {
    auto window = WindowBuilder(app, "main", "/").title("bench").inner_size(800, 600).build();
    if (!window) return std::unexpected(window.error());
    view = window->core()->view;
    g_signal_add_emission_hook(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0,
                               count_policy_decision, nullptr, nullptr);
    // The benchmarks run the loop themselves, from inside it.
    g_idle_add_once(
        [](gpointer) {
          benchmark::RunSpecifiedBenchmarks();
          benchmark::Shutdown();
          finish(0);
        },
        nullptr);
    return {};
  });
  build_and_run_app(std::move(builder), std::move(*context));
}
