// Start-up time and memory of the program beside Chromium in app mode, for the same page.
//
// Both show the program's loader page on one Xvfb display: the program from its embedded
// copy (the test build, whose remote application is a local HTTPS server), Chromium from the
// same page text on disk (`chromium --app=file://...`). The loader page's script, which runs
// at the end of its body, right after the loading panel is in the document, probes the
// remote application with a HEAD request; the probe reaching the local server is the moment
// "shown". It is the same event in both browsers and needs no change to the page.
// Start-up time: from fork() to that request. Memory: once the page has settled (the remote
// test page has replaced the loader and a further pause has passed), the sum of RSS and of
// PSS (smaps_rollup) over the launched process and all its descendants: for the program its
// WebKit web and network processes, for Chromium its zygotes, renderers and utilities.
//
// It reports and never fails on a figure. Targets: start-up no slower than Chromium, memory
// at most 60% of Chromium's.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "display.hpp"
#include "process.hpp"
#include "test_web.hpp"

namespace fs = std::filesystem;
using namespace tolmi::apptest;
using namespace std::chrono_literals;

namespace {

struct Sample {
  double startup_ms = 0;
  double rss_mib = 0;
  double pss_mib = 0;
  std::map<std::string, std::pair<double, double>> by_process;  // name: RSS, PSS (MiB)
};

std::map<std::string, std::vector<Sample>> samples;
Display* display = nullptr;
TestWeb* web = nullptr;
std::string work_dir;
std::string loader_page;  // the loader page's text with the test build's remote URL

// "Rss:" and "Pss:" of smaps_rollup over `pids`, in MiB, in sum and by process name.
void measure_memory(const std::vector<pid_t>& pids, Sample& sample) {
  for (pid_t pid : pids) {
    double rss_kib = 0, pss_kib = 0;
    std::string name;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name);
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line)) {  // "Rss:   123456 kB", after a first line of addresses
      std::istringstream fields(line);
      std::string key;
      double kib = 0;
      if (!(fields >> key >> kib)) continue;
      if (key == "Rss:") rss_kib += kib;
      if (key == "Pss:") pss_kib += kib;
    }
    sample.rss_mib += rss_kib / 1024.0;
    sample.pss_mib += pss_kib / 1024.0;
    auto& [rss, pss] = sample.by_process[name];
    rss += rss_kib / 1024.0;
    pss += pss_kib / 1024.0;
  }
}

// One launch: starts `argv`, waits for the loader page's probe and for the page to settle,
// measures and stops everything it started.
bool measure(const std::string& name, const std::vector<std::string>& argv, const Environment& env,
             benchmark::State& state) {
  std::size_t seen = web->requests().size();
  auto started = std::chrono::steady_clock::now();
  auto process = Process::start(argv, env, work_dir + "/" + name + ".log");
  if (!process) {
    state.SkipWithError(process.error().c_str());
    return false;
  }
  auto probe_since = [&](std::chrono::milliseconds timeout) -> std::optional<HttpRequest> {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto requests = web->requests();
      for (std::size_t i = seen; i < requests.size(); ++i) {
        if (requests[i].method == "HEAD" && requests[i].path == "/") return requests[i];
      }
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  };
  auto probe = probe_since(30s);
  if (!probe) {
    state.SkipWithError((name + ": the loader page never probed the server").c_str());
    return false;
  }
  // Settle: the remote page loads in place of the loader, then both idle a moment.
  std::this_thread::sleep_for(3s);
  Sample s;
  measure_memory(process_tree(process->pid()), s);
  s.startup_ms = std::chrono::duration<double, std::milli>(probe->at - started).count();
  samples[name].push_back(s);
  state.SetIterationTime(s.startup_ms / 1000.0);
  // Averages over the iterations so far (the counters are set anew each time).
  double rss_sum = 0, pss_sum = 0;
  for (const auto& x : samples[name]) {
    rss_sum += x.rss_mib;
    pss_sum += x.pss_mib;
  }
  auto n = static_cast<double>(samples[name].size());
  state.counters["rss_MiB"] = rss_sum / n;
  state.counters["pss_MiB"] = pss_sum / n;
  process->stop();
  return true;
}

void BM_ProgramStartup(benchmark::State& state) {
  int run = 0;
  for (auto _ : state) {
    // A fresh user each time: no window state, no browser caches.
    std::string home = work_dir + "/program-home-" + std::to_string(run++);
    fs::create_directories(home + "/runtime");
    fs::permissions(home + "/runtime", fs::perms::owner_all);
    Environment env = display->environment();
    env["HOME"] = home;
    env["XDG_DATA_HOME"] = home + "/data";
    env["XDG_CACHE_HOME"] = home + "/cache";
    env["XDG_CONFIG_HOME"] = home + "/config";
    env["XDG_RUNTIME_DIR"] = home + "/runtime";
    env["GDK_BACKEND"] = "x11";
    env["NO_AT_BRIDGE"] = "1";
    if (!measure("program", {TOLMI_TEST_PROGRAM}, env, state)) return;
  }
}

void BM_ChromiumAppStartup(benchmark::State& state) {
  int run = 0;
  std::string page = work_dir + "/loader.html";
  {
    std::ofstream out(page, std::ios::binary);
    out << loader_page;
  }
  for (auto _ : state) {
    std::string profile = work_dir + "/chromium-profile-" + std::to_string(run++);
    Environment env = display->environment();
    env["HOME"] = work_dir + "/chromium-home";
    // The flags that make Chromium quiet and self-contained on a machine without a GPU or a
    // network; the test certificate is not in its store, hence the last one.
    if (!measure("chromium",
                 {"chromium", "--app=file://" + page, "--user-data-dir=" + profile, "--no-sandbox",
                  "--disable-gpu", "--disable-quic", "--no-first-run", "--no-default-browser-check",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--password-store=basic", "--ignore-certificate-errors"},
                 env, state))
      return;
  }
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::vector<double> field(const std::vector<Sample>& s, double Sample::*member) {
  std::vector<double> out;
  for (const auto& x : s) out.push_back(x.*member);
  return out;
}

void print_summary() {
  const auto& p = samples["program"];
  const auto& c = samples["chromium"];
  if (p.empty() || c.empty()) {
    std::printf("\nstart-up comparison incomplete: no figures for %s\n",
                p.empty() ? "the program" : "Chromium");
    return;
  }
  std::printf("\nmedian of %zu / %zu runs    program   chromium   ratio  target\n", p.size(),
              c.size());
  auto row = [&](const char* what, double Sample::*member, const char* target) {
    double a = median(field(p, member));
    double b = median(field(c, member));
    std::printf("%-24s %9.1f %10.1f %7.2f  %s\n", what, a, b, b > 0 ? a / b : 0.0, target);
  };
  row("loader page shown (ms)", &Sample::startup_ms, "<= 1.00");
  row("resident memory RSS (MiB)", &Sample::rss_mib, "<= 0.60");
  row("proportional PSS (MiB)", &Sample::pss_mib, "<= 0.60");
  for (const auto* who : {&p, &c}) {
    std::printf("\n%s, last run, by process (RSS / PSS MiB):\n",
                who == &p ? "program" : "chromium");
    for (const auto& [process, mem] : who->back().by_process)
      std::printf("  %-22s %8.1f %8.1f\n", process.c_str(), mem.first, mem.second);
  }
}

}  // namespace

BENCHMARK(BM_ProgramStartup)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChromiumAppStartup)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  char tmpl[] = "/tmp/tolmi-startup-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  work_dir = tmpl;

  // The loader page as the test build embedded it (its remote URL is the local server).
  for (const auto& entry : fs::directory_iterator(TOLMI_TEST_PROGRAM_EMBEDDED_DIR)) {
    if (entry.path().extension() == ".html") {
      std::ifstream in(entry.path(), std::ios::binary);
      loader_page.assign(std::istreambuf_iterator<char>(in), {});
    }
  }
  if (loader_page.empty()) {
    std::fprintf(stderr, "no loader page in %s\n", TOLMI_TEST_PROGRAM_EMBEDDED_DIR);
    return 1;
  }
  auto d = Display::start(work_dir, true);
  if (!d) {
    std::fprintf(stderr, "%s\n", d.error().c_str());
    return 1;
  }
  display = &*d;
  auto w = TestWeb::start(
      {TOLMI_TEST_REMOTE_PORT, TOLMI_TEST_TLS_CERT, TOLMI_TEST_TLS_KEY, TOLMI_TEST_PAGES_DIR});
  if (!w) {
    std::fprintf(stderr, "%s\n", w.error().c_str());
    return 1;
  }
  web = w->get();
  benchmark::RunSpecifiedBenchmarks();
  print_summary();
  benchmark::Shutdown();
  w->reset();
  std::error_code ec;
  fs::remove_all(work_dir, ec);
  return 0;
}
