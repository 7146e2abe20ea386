/*
 * Runs three libsoup servers on a private GMainContext, driven by a background thread that start
 * creates. start loads the two pages and lets the thread build the servers, reporting back through
 * a promise. It then fills the control server's origin into page.js. The handlers run on that
 * thread and store requests, reports and steps under `mutex`; a report wakes waiters through
 * `changed`. run queues a step that a page fetches from /next for its doc, then waits for a
 * "result" report carrying the step's id. Work on the servers themselves (stopping, holding,
 * teardown) goes through on_server_thread, so libsoup objects are only touched on their own
 * thread.
 */
#include "test_web.hpp"

#include <libsoup/soup.h>

#include <fstream>
#include <future>
#include <utility>

namespace tolmi::apptest {
namespace {

// Reads the whole file as bytes; a missing or unreadable file gives an empty string, which start
// treats as a missing page.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  // The next search starts after the inserted text, so a replacement that itself contains `from`
  // is not scanned again and each original occurrence is replaced exactly once.
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

// Learns the port a server got after listening on port 0, from the first URI it reports; gives 0
// when it lists none. The list and its URIs are freed here.
int bound_port(SoupServer* server) {
  int port = 0;
  GSList* uris = soup_server_get_uris(server);
  if (uris != nullptr) port = g_uri_get_port(static_cast<GUri*>(uris->data));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  return port;
}

}  // namespace

// State shared by the test thread and the server thread. The servers, `held` and `holding_page`
// are touched only on the server thread. requests, reports, steps and next_step_id are touched
// only under `mutex`, and `changed` is signalled whenever a report arrives.
struct TestWeb::Impl {
  Options options;
  std::string page_html;
  std::string page_js;  // with the control origin filled in

  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  GTlsCertificate* certificate = nullptr;
  SoupServer* remote = nullptr;
  SoupServer* foreign = nullptr;
  SoupServer* control = nullptr;
  int foreign_port = 0;
  int control_port = 0;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<HttpRequest> requests;
  std::vector<nlohmann::json> reports;
  struct PendingStep {
    std::string doc;
    nlohmann::json step;  // {"id", "name", "args"}
  };
  // Steps queued by run that no page has fetched yet, kept in order; each page takes only the
  // steps addressed to its doc.
  std::deque<PendingStep> steps;
  std::int64_t next_step_id = 1;

  // Server thread only: whether the remote page is held, and the requests for it held so far
  // (each with a reference, dropped once answered or once its connection is gone).
  bool holding_page = false;
  std::vector<SoupServerMessage*> held;

  // Runs `fn` on the server thread and waits for it.
  template <typename Fn>
  auto on_server_thread(Fn fn) -> decltype(fn()) {
    using R = decltype(fn());
    // The call lives on the caller's stack; that works only because future.get() below blocks
    // until the callback has run and set the promise.
    struct Call {
      Fn fn;
      std::promise<R> done;
    } call{std::move(fn), {}};
    auto future = call.done.get_future();
    g_main_context_invoke(
        context,
        [](gpointer data) -> gboolean {
          auto* c = static_cast<Call*>(data);
          // fn's result is passed to set_value, which a void result could not be, so callers with
          // nothing to give back return 0.
          c->done.set_value(c->fn());
          return G_SOURCE_REMOVE;
        },
        &call);
    return future.get();
  }

  static void add_common_headers(SoupServerMessage* msg) {
    SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
    // Every answer of every server is marked no-store, so a reload asks the server again instead
    // of reusing a cached copy.
    soup_message_headers_replace(h, "Cache-Control", "no-store");
  }

  // The remote application and the foreign site serve the same test page.
  static void site_handler(SoupServer* server, SoupServerMessage* msg, const char* path,
                           GHashTable*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string method = soup_server_message_get_method(msg);
    {
      // Every request is recorded before it is answered, including those that get 404; the site is
      // told apart by which server object called.
      std::lock_guard lock(self->mutex);
      self->requests.push_back({server == self->remote ? "remote" : "foreign", method,
                                path != nullptr ? path : "", std::chrono::steady_clock::now()});
    }
    add_common_headers(msg);
    // No connection outlives its request: when the remote server stops, nothing kept alive
    // can still answer the page's probes.
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Connection",
                                 "close");
    std::string p = path != nullptr ? path : "";
    const std::string* body = nullptr;
    const char* type = nullptr;
    // Only "/", "/index.html" and "/page.js" exist; any other path gets 404 with no body.
    if (p == "/" || p == "/index.html") {
      body = &self->page_html;
      type = "text/html; charset=utf-8";
    } else if (p == "/page.js") {
      body = &self->page_js;
      type = "text/javascript; charset=utf-8";
    }
    if (body == nullptr) {
      soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
      return;
    }
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    // The body is copied into the message, so an answer already prepared does not depend on
    // page_html or page_js later.
    soup_server_message_set_response(msg, type, SOUP_MEMORY_COPY, body->data(), body->size());
    // Only a GET of exactly "/" on the remote server is held; "/index.html", page.js, HEAD and the
    // foreign site are answered at once.
    if (self->holding_page && server == self->remote && method == "GET" && p == "/") {
      // The answer is ready; it goes out when the hold ends.
      soup_server_message_pause(msg);
      // The extra reference keeps the paused message alive; the disconnected handler drops it if
      // the client goes away before the hold ends.
      self->held.push_back(static_cast<SoupServerMessage*>(g_object_ref(msg)));
      g_signal_connect(msg, "disconnected", G_CALLBACK(forget_held), self);
    }
  }

  static void forget_held(SoupServerMessage* msg, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // erase returns how many entries went, so the reference is dropped only for a message still
    // held; one already released by release_held is not unreffed twice.
    if (std::erase(self->held, msg) != 0) g_object_unref(msg);
  }

  // Answers the held requests, or with `answer` false only lets go of them (the servers are
  // about to close their connections).
  void release_held(bool answer) {
    // exchange empties `held` before the loop, so nothing looking at `held` during the loop finds
    // the messages being released.
    for (SoupServerMessage* msg : std::exchange(held, {})) {
      // Disconnecting forget_held first keeps it from running on a message after its last
      // reference here is dropped.
      g_signal_handlers_disconnect_by_data(msg, this);
      if (answer) soup_server_message_unpause(msg);
      g_object_unref(msg);
    }
  }

  static void control_handler(SoupServer*, SoupServerMessage* msg, const char* path,
                              GHashTable* query, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    add_common_headers(msg);
    SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
    // The pages of both sites post here (simple requests: text/plain bodies, no preflight).
    soup_message_headers_replace(h, "Access-Control-Allow-Origin", "*");
    std::string p = path != nullptr ? path : "";
    std::string method = soup_server_message_get_method(msg);
    if (p == "/report" && method == "POST") {
      SoupMessageBody* body = soup_server_message_get_request_body(msg);
      GBytes* bytes = soup_message_body_flatten(body);
      gsize size = 0;
      const char* text = static_cast<const char*>(g_bytes_get_data(bytes, &size));
      // Parsed with exceptions off: malformed JSON becomes a discarded value, so a bad body gets
      // 400 instead of throwing on the server thread.
      auto report =
          nlohmann::json::parse(std::string(text != nullptr ? text : "", size), nullptr, false);
      g_bytes_unref(bytes);
      if (report.is_discarded() || !report.is_object()) {
        soup_server_message_set_status(msg, SOUP_STATUS_BAD_REQUEST, nullptr);
        return;
      }
      {
        std::lock_guard lock(self->mutex);
        self->reports.push_back(std::move(report));
      }
      // Notified after the lock is released; wait_report then rescans the reports from its start
      // index.
      self->changed.notify_all();
      soup_server_message_set_status(msg, SOUP_STATUS_NO_CONTENT, nullptr);
      return;
    }
    if (p == "/next" && method == "GET") {
      // Without a "doc" query parameter no step matches, so the answer is 204.
      const char* doc =
          query != nullptr ? static_cast<const char*>(g_hash_table_lookup(query, "doc")) : nullptr;
      std::string step;
      {
        std::lock_guard lock(self->mutex);
        // The earliest queued step for this doc is handed out and removed, so each step reaches
        // one poll only; steps for other docs stay queued in order.
        for (auto it = self->steps.begin(); it != self->steps.end(); ++it) {
          if (doc != nullptr && it->doc == doc) {
            step = it->step.dump();
            self->steps.erase(it);
            break;
          }
        }
      }
      // A dumped step is never empty, so emptiness means none was found; 204 tells the page there
      // is nothing yet and it polls again.
      if (step.empty()) {
        soup_server_message_set_status(msg, SOUP_STATUS_NO_CONTENT, nullptr);
        return;
      }
      soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
      soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, step.data(),
                                       step.size());
      return;
    }
    soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
  }

  // Listens on the fixed remote port over HTTPS; shared by setup and by set_remote_up when the
  // site is brought back.
  std::expected<void, std::string> listen_remote() {
    GError* error = nullptr;
    if (!soup_server_listen_local(remote, static_cast<guint>(options.remote_port),
                                  SOUP_SERVER_LISTEN_HTTPS, &error)) {
      std::string text = "cannot listen on localhost:" + std::to_string(options.remote_port) +
                         ": " + error->message;
      g_error_free(error);
      return std::unexpected(text);
    }
    return {};
  }

  // Runs on the server thread after its context became the thread default, so the servers attach
  // to this loop. Remote and control use the test certificate. Foreign is plain HTTP on IPv4 only,
  // which matches foreign_url's 127.0.0.1.
  std::expected<void, std::string> setup() {
    GError* error = nullptr;
    certificate =
        g_tls_certificate_new_from_files(options.certificate.c_str(), options.key.c_str(), &error);
    if (certificate == nullptr) {
      std::string text = std::string("test certificate: ") + error->message;
      g_error_free(error);
      return std::unexpected(text);
    }
    remote = soup_server_new("tls-certificate", certificate, nullptr);
    control = soup_server_new("tls-certificate", certificate, nullptr);
    foreign = soup_server_new(nullptr, nullptr);
    soup_server_add_handler(remote, nullptr, site_handler, this, nullptr);
    soup_server_add_handler(foreign, nullptr, site_handler, this, nullptr);
    soup_server_add_handler(control, nullptr, control_handler, this, nullptr);
    if (auto r = listen_remote(); !r) return r;
    // Port 0 lets the system pick a free port, which bound_port reads back below. If control
    // fails, foreign is not tried, and `error` holds that first failure.
    if (!soup_server_listen_local(control, 0, SOUP_SERVER_LISTEN_HTTPS, &error) ||
        !soup_server_listen_local(foreign, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
      std::string text = std::string("cannot listen: ") + error->message;
      g_error_free(error);
      return std::unexpected(text);
    }
    control_port = bound_port(control);
    foreign_port = bound_port(foreign);
    return {};
  }
};

TestWeb::TestWeb(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::unique_ptr<TestWeb>, std::string> TestWeb::start(const Options& options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->page_html = read_file(options.pages_dir + "/page.html");
  std::string js = read_file(options.pages_dir + "/page.js");
  // Both pages only have to be non-empty; nothing else about their content is checked.
  if (impl->page_html.empty() || js.empty())
    return std::unexpected("test pages missing in " + options.pages_dir);
  impl->context = g_main_context_new();
  impl->loop = g_main_loop_new(impl->context, FALSE);
  std::promise<std::expected<void, std::string>> ready;
  auto ready_future = ready.get_future();
  Impl* raw = impl.get();
  // The thread captures `ready` by reference, which holds because start blocks on its future right
  // after.
  impl->thread = std::thread([raw, &ready] {
    g_main_context_push_thread_default(raw->context);
    auto r = raw->setup();
    bool ok = r.has_value();
    ready.set_value(std::move(r));
    // On failure the loop is never run and the thread ends at once, which is why start can join it
    // below.
    if (ok) g_main_loop_run(raw->loop);
    g_main_context_pop_thread_default(raw->context);
  });
  // Blocks until setup has run on the server thread, whether it succeeded or not.
  auto r = ready_future.get();
  if (!r) {
    impl->thread.join();
    return std::unexpected(r.error());
  }
  replace_all(js, "@CONTROL_ORIGIN@", "https://localhost:" + std::to_string(impl->control_port));
  {
    std::lock_guard lock(impl->mutex);
    impl->page_js = std::move(js);
  }
  return std::unique_ptr<TestWeb>(new TestWeb(std::move(impl)));
}

// Teardown runs on the server thread because the servers and held messages belong to it. Held
// requests are let go without an answer, the servers are disconnected and unreffed, and then the
// loop quits so that join returns.
TestWeb::~TestWeb() {
  if (impl_->thread.joinable()) {
    impl_->on_server_thread([this] {
      impl_->release_held(false);
      for (SoupServer* s : {impl_->remote, impl_->foreign, impl_->control}) {
        if (s == nullptr) continue;
        soup_server_disconnect(s);
        g_object_unref(s);
      }
      g_main_loop_quit(impl_->loop);
      return 0;
    });
    impl_->thread.join();
  }
  // The certificate, loop and context are released only after the thread has ended, since the
  // running loop used them.
  if (impl_->certificate != nullptr) g_object_unref(impl_->certificate);
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

std::string TestWeb::remote_url() const {
  return "https://localhost:" + std::to_string(impl_->options.remote_port) + "/";
}

std::string TestWeb::foreign_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->foreign_port) + "/";
}

std::expected<void, std::string> TestWeb::set_remote_up(bool up) {
  // Stopping disconnects the server but keeps the object and its handler, so listening again on
  // the same port brings the site back unchanged.
  return impl_->on_server_thread([this, up]() -> std::expected<void, std::string> {
    if (!up) {
      soup_server_disconnect(impl_->remote);
      return {};
    }
    // The port was just released; it is free again at once for a listening socket.
    return impl_->listen_remote();
  });
}

void TestWeb::hold_remote_page(bool hold) {
  impl_->on_server_thread([this, hold] {
    // The flag affects only requests that arrive afterwards; ending the hold also sends each held
    // request the page already prepared for it.
    impl_->holding_page = hold;
    if (!hold) impl_->release_held(true);
    return 0;
  });
}

std::vector<HttpRequest> TestWeb::requests() const {
  std::lock_guard lock(impl_->mutex);
  // A copy taken under the lock, so callers can read it while the server thread keeps appending.
  return impl_->requests;
}

std::size_t TestWeb::report_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->reports.size();
}

std::vector<nlohmann::json> TestWeb::reports_since(std::size_t from) const {
  std::lock_guard lock(impl_->mutex);
  // A start index at or past the end gives an empty list.
  if (from >= impl_->reports.size()) return {};
  return {impl_->reports.begin() + static_cast<std::ptrdiff_t>(from), impl_->reports.end()};
}

std::optional<nlohmann::json> TestWeb::wait_report(
    std::size_t from, const std::function<bool(const nlohmann::json&)>& match,
    std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  std::optional<nlohmann::json> found;
  // The predicate runs with the mutex held and rescans from `from` on each wake, so `match` must
  // not call TestWeb methods that take the same lock. On timeout without a match `found` stays
  // empty and nullopt is returned.
  impl_->changed.wait_for(lock, timeout, [&] {
    for (std::size_t i = from; i < impl_->reports.size(); ++i) {
      if (match(impl_->reports[i])) {
        found = impl_->reports[i];
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<StepResult> TestWeb::run(const std::string& doc, const std::string& step,
                                       const nlohmann::json& args,
                                       std::chrono::milliseconds timeout) {
  std::int64_t id = 0;
  std::size_t from = 0;
  {
    std::lock_guard lock(impl_->mutex);
    // The id and the report index are taken in the same locked section that queues the step. A
    // result can only follow a fetch of the step, so it lies at or after `from`.
    id = impl_->next_step_id++;
    from = impl_->reports.size();
    impl_->steps.push_back({doc, {{"id", id}, {"name", step}, {"args", args}}});
  }
  auto report = wait_report(
      from,
      [&](const nlohmann::json& r) {
        // A report counts only if its kind is "result" and it carries this step's id; other
        // results and other kinds of report are passed over.
        return r.value("kind", "") == "result" && r.value("id", std::int64_t{0}) == id;
      },
      timeout);
  if (!report) {
    // Nobody took it: drop it, so that a later document does not run it.
    std::lock_guard lock(impl_->mutex);
    // If a page fetched the step but answered too late, nothing is erased here, and the late
    // result is never looked for.
    std::erase_if(impl_->steps, [&](const Impl::PendingStep& s) { return s.step["id"] == id; });
    return std::nullopt;
  }
  StepResult result;
  // The page answers with either "ok", holding its JSON.stringify text as a string, or "error".
  // For example "ok":"42" gives text "42" and value 42; unparseable text leaves value discarded.
  result.ok = report->contains("ok");
  if (result.ok) {
    result.text = (*report)["ok"].get<std::string>();
    result.value = nlohmann::json::parse(result.text, nullptr, false);
  } else {
    // A report without "error" gives an empty error text.
    result.error = report->value("error", "");
  }
  return result;
}

}  // namespace tolmi::apptest
