#pragma once
// The web side of the application tests, all on one libsoup thread of the test process:
//  - the remote application: https://localhost:<fixed port> with the test certificate, serving
//    the test page; it can be stopped and started again on the same port (offline check), and
//    its page can be held unanswered (a load that never commits);
//  - a foreign site: http://127.0.0.1:<free port>, serving the same page (a host that is
//    neither the remote host nor "localhost");
//  - the control server: https://localhost:<free port>, never stopped, through which the test
//    drives the pages: each page polls it for its next step, runs it and posts the result
//    back, and posts what it hears ("hello" on load, "usb-change" events).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolmi::apptest {

struct HttpRequest {
  std::string site;  // "remote" or "foreign"
  std::string method;
  std::string path;
  std::chrono::steady_clock::time_point at;  // when it arrived
};

// What a step gave: its value, or the text of the error the page's call was rejected with.
struct StepResult {
  bool ok = false;
  nlohmann::json value;  // the step's value (ok)
  std::string text;      // the value as the page's JSON.stringify wrote it (ok)
  std::string error;     // the rejection's text (not ok)
};

class TestWeb {
 public:
  struct Options {
    int remote_port = 0;
    std::string certificate;  // PEM files for "localhost"
    std::string key;
    std::string pages_dir;  // holds page.html and page.js
  };

  static std::expected<std::unique_ptr<TestWeb>, std::string> start(const Options& options);
  ~TestWeb();

  std::string remote_url() const;   // "https://localhost:<port>/"
  std::string foreign_url() const;  // "http://127.0.0.1:<port>/"

  // Stops or restarts the remote application's server. Stopping refuses new connections at
  // once; every response carries "Connection: close", so no kept-alive connection lingers.
  std::expected<void, std::string> set_remote_up(bool up);

  // While held, a GET of "/" on the remote site is recorded and then left without an answer
  // (its HEAD is answered as always); ending the hold answers the held requests with the page.
  void hold_remote_page(bool hold);

  std::vector<HttpRequest> requests() const;

  // Everything the pages posted, in order of arrival (objects with "kind", "doc"...).
  std::size_t report_count() const;
  // The first report at index >= from that satisfies `match`, waiting at most `timeout`.
  std::optional<nlohmann::json> wait_report(std::size_t from,
                                            const std::function<bool(const nlohmann::json&)>& match,
                                            std::chrono::milliseconds timeout);
  std::vector<nlohmann::json> reports_since(std::size_t from) const;

  // Runs one step of the page script (page.js) in the document `doc` and waits for its
  // result; nullopt when the page gives none in time.
  std::optional<StepResult> run(const std::string& doc, const std::string& step,
                                const nlohmann::json& args, std::chrono::milliseconds timeout);

 private:
  struct Impl;
  explicit TestWeb(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolmi::apptest
