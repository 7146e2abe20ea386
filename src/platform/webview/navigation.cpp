// Navigation off the main road. A navigation to a scheme the view does not load is decided
// by the navigation policy, before any load starts, so the shown page keeps its requests,
// timers and state. A main-frame load of the watched hosts that fails at the connection
// level, that has not committed in time, or whose document stops arriving before its end, is
// replaced by the failure document under the same address, which shows the offline overlay
// and loads the address again once its server answers. A web process that ends is replaced.
#include "platform/webview/navigation.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "config/url.hpp"
#include "platform/webview/app_core.hpp"
#include "platform/webview/opener.hpp"
#include "platform/webview/script_text.hpp"
#include "tolmi/embedded/load_failure_page.hpp"
#include "tolmi/remote_origin.hpp"

namespace tolmi::platform::webview::detail {
namespace {

// A second end of the web process while the page is being loaded again for the first one,
// or this soon after that load has finished, shows the window's first page instead of
// loading the same page once more. Counting from the load's end keeps a page that ends its
// process on every load from being loaded for ever on a machine where loads are slow.
constexpr gint64 CRASH_LOOP_GUARD_US = 10'000'000;

// A main-frame load of the watched hosts that has not committed this long after it started
// is given up as a connection failure. A load commits with the first bytes of its page, so
// only a server (or proxy) that accepted the connection and has not begun to answer is cut:
// the application's own checks give up on its server after 5 s and the loader page's after
// 8 s, so a server still silent after 20 s is not about to answer, and a cashier looking at
// a frozen till gets the overlay before a restart would seem the only way out.
constexpr guint STALLED_LOAD_LIMIT_MS = 20'000;

// A committed document of the watched hosts whose own bytes stop arriving before its end
// (a server that sent the first part of the page and holds the rest) is given up the same way
// once nothing more of it has arrived for STALLED_LOAD_LIMIT_MS. It is looked at every
// ARRIVAL_CHECK_MS: the view's load progress tells that something of the page arrived (the
// document or any of its images, scripts and requests), and only then is the document's own
// size asked for, which tells whether it was the document. Its images, scripts and requests
// are never watched: once the document has arrived whole, nothing more is.
constexpr guint ARRIVAL_CHECK_MS = 5'000;
constexpr int QUIET_CHECKS_LIMIT = STALLED_LOAD_LIMIT_MS / ARRIVAL_CHECK_MS;
static_assert(STALLED_LOAD_LIMIT_MS % ARRIVAL_CHECK_MS == 0);

// How many navigations decided lately are remembered with whether a user's gesture led to
// them. An address longer than any handler can be given is not remembered: its load counts as
// reached without a gesture.
constexpr std::size_t DECIDED_NAVIGATIONS = 8;

// How long the failure document waits before it loads the address again, by how many times
// in a row that address has failed: at once after a single failure, so that a page that
// failed once comes back as soon as its server answers, then 1, 2 and 4 s, and at most the
// injected page script's heartbeat (8 s), after which that script's own check reloads too.
constexpr int RELOAD_DELAY_FIRST_MS = 1000;
constexpr int RELOAD_DELAY_LIMIT_MS = 8000;
constexpr std::string_view RELOAD_DELAY_PLACEHOLDER = "__TOLMI_RELOAD_DELAY_MS__";

struct NavigationState {
  WindowCore* window = nullptr;
  std::string first_uri;
  bool recovering = false;     // a load after a crash has started and not yet finished
  gint64 recovered_at = 0;     // when the last load after a crash finished
  std::string tls_failed_uri;  // the load that failed on its certificate
  // The address whose loads have failed, how many times in a row, and whether the load under
  // way is the failure document shown for it (asked for, then started).
  std::string failed_uri;
  int failures = 0;
  bool failure_document_asked = false;
  bool failure_document_loading = false;
  // The watched load that has started and not yet committed, and the timer that gives it up;
  // each load counts from its own start.
  std::string pending_uri;
  guint stall_timer = 0;
  // The main resource of the load under way (a reference) until it has ended, and whether it
  // has failed.
  WebKitWebResource* main_resource = nullptr;
  bool main_failed = false;
  // The committed document of a watched host that is still arriving: its address, the timer
  // that looks at it, its size when last asked, how many looks in a row found it no larger,
  // whether the load made progress since the last look, and the size request under way.
  std::string arriving_uri;
  guint arrival_timer = 0;
  gsize arrived_bytes = 0;
  int quiet_checks = 0;
  bool progressed = false;
  GCancellable* size_request = nullptr;
  // The addresses of the navigations decided lately, the latest last, each with whether a
  // user's gesture led to it; and whether one led to the load under way.
  std::deque<std::pair<std::string, bool>> decided;
  bool load_by_gesture = false;

  ~NavigationState();
};

std::string lower_scheme(std::string_view uri) {
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos) return {};
  std::string scheme(uri.substr(0, colon));
  for (char& c : scheme) c = g_ascii_tolower(c);
  return scheme;
}

// A failure of the connection itself (refused, reset, timed out, no such host, a hand-shake
// broken off or never made): the case the offline overlay is for. Refusals by policy,
// unknown content, redirect loops and certificate verdicts are not, and reloading would only
// fail the same way again. A connection reset or closed during the TLS hand-shake comes as a
// TLS error ("Peer failed to perform TLS handshake"), not as an I/O error. A load that
// another load (or the program) replaces fails as WebKit's own "cancelled" network error;
// an I/O error "cancelled" comes from the network layer giving up on a server that accepted
// the connection and never began the hand-shake, so it counts.
bool connection_failure(const GError* error) {
  if (error->domain == WEBKIT_NETWORK_ERROR) {
    return error->code == WEBKIT_NETWORK_ERROR_FAILED ||
           error->code == WEBKIT_NETWORK_ERROR_TRANSPORT;
  }
  if (error->domain == G_IO_ERROR) return true;
  if (error->domain == G_TLS_ERROR) {
    return error->code == G_TLS_ERROR_NOT_TLS || error->code == G_TLS_ERROR_HANDSHAKE ||
           error->code == G_TLS_ERROR_EOF;
  }
  return error->domain == G_RESOLVER_ERROR;
}

// Hands the address to the system's handler the way an intercepted link does: as a call of
// "plugin:opener|open_url" from the shown page, so the same admission and scope decide. The
// view's address is the shown page's, both while a navigation is being decided and once a
// navigation has failed.
void open_with_system(WindowCore& window, const std::string& uri) {
  const char* shown = webkit_web_view_get_uri(window.view);
  const std::string page_uri = shown != nullptr ? shown : "";
  json::Value arguments = json::Value::object();
  arguments["url"] = uri;
  CommandCall call{"plugin:opener|open_url",
                   std::move(arguments),
                   Responder(),
                   window.label,
                   window.label,
                   config::caller_origin_for_url(page_uri)};
  dispatch_call(*window.app, call);
}

// Whether the address can be given to a handler at all. A longer one is dropped here, before
// it is copied into a call and parsed twice over (admission and the opener's scope) only to
// be refused.
bool can_be_handed_on(std::string_view uri) {
  return uri.size() <= OPENER_URL_LIMIT;
}

int reload_delay_ms(int failures) {
  if (failures <= 1) return 0;
  return std::min(RELOAD_DELAY_FIRST_MS << std::min(failures - 2, 3), RELOAD_DELAY_LIMIT_MS);
}

// Shows the failure document under `uri` in place of the load that failed (or is still
// pending, which this cancels).
void show_failure_document(NavigationState& state, const std::string& uri) {
  if (uri == state.failed_uri) {
    ++state.failures;
  } else {
    state.failed_uri = uri;
    state.failures = 1;
  }
  std::string page(embedded::load_failure_page_text());
  fill_placeholder(page, RELOAD_DELAY_PLACEHOLDER, std::to_string(reload_delay_ms(state.failures)));
  state.failure_document_asked = true;
  webkit_web_view_load_alternate_html(state.window->view, page.c_str(), uri.c_str(), uri.c_str());
}

void stop_stall_watch(NavigationState& state) {
  if (state.stall_timer != 0) g_source_remove(state.stall_timer);
  state.stall_timer = 0;
  state.pending_uri.clear();
}

gboolean on_load_stalled(gpointer data) {
  auto& state = *static_cast<NavigationState*>(data);
  state.stall_timer = 0;
  const std::string uri = std::exchange(state.pending_uri, {});
  if (state.window->open()) show_failure_document(state, uri);
  return G_SOURCE_REMOVE;
}

// A load is watched while its address is on a watched host. A new load counts from its own
// start, whatever load it replaces. When a page starts the navigation itself (a link,
// location.replace), the view still gives the shown page's address when the load starts and
// the new one only once it commits, so the address is taken again from the request of the
// load's main resource, and from the main resource after a redirect; those keep the count of
// their load.
void watch_for_stall(NavigationState& state, const char* uri, bool new_load) {
  const bool watched = uri != nullptr && watched_host(uri);
  if (new_load || !watched) stop_stall_watch(state);
  if (!watched) return;
  state.pending_uri = uri;
  if (state.stall_timer == 0) {
    state.stall_timer = g_timeout_add(STALLED_LOAD_LIMIT_MS, on_load_stalled, &state);
  }
}

void stop_arrival_watch(NavigationState& state) {
  if (state.arrival_timer != 0) g_source_remove(state.arrival_timer);
  state.arrival_timer = 0;
  state.arriving_uri.clear();
  if (state.size_request != nullptr) {
    g_cancellable_cancel(state.size_request);
    g_clear_object(&state.size_request);
  }
}

// One more look that found the document no larger; gives it up after enough of them.
void note_quiet_check(NavigationState& state) {
  if (++state.quiet_checks < QUIET_CHECKS_LIMIT) return;
  const std::string uri = state.arriving_uri;
  stop_arrival_watch(state);
  if (state.window->open()) show_failure_document(state, uri);
}

void on_document_size(GObject* resource, GAsyncResult* result, gpointer data) {
  gsize size = 0;
  GError* error = nullptr;
  guchar* bytes =
      webkit_web_resource_get_data_finish(WEBKIT_WEB_RESOURCE(resource), result, &size, &error);
  g_free(bytes);
  // Cancelled when the watch ended, the window with it perhaps: nothing of it is touched.
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    g_error_free(error);
    return;
  }
  auto& state = *static_cast<NavigationState*>(data);
  g_clear_object(&state.size_request);
  if (error != nullptr) {
    // The document is no longer there to be asked (its web process has gone, say): what
    // ends its load ends the watch.
    g_error_free(error);
    return;
  }
  if (size > state.arrived_bytes) {
    state.arrived_bytes = size;
    state.quiet_checks = 0;
    return;
  }
  note_quiet_check(state);
}

// Asks for the document's size: the bytes of it that have arrived so far.
void ask_document_size(NavigationState& state) {
  state.progressed = false;
  state.size_request = g_cancellable_new();
  webkit_web_resource_get_data(state.main_resource, state.size_request, on_document_size, &state);
}

gboolean on_arrival_check(gpointer data) {
  auto& state = *static_cast<NavigationState*>(data);
  if (state.size_request != nullptr) return G_SOURCE_CONTINUE;  // still waiting for the answer
  if (state.progressed) {
    ask_document_size(state);
  } else {
    note_quiet_check(state);  // nothing at all arrived, the document least of all
  }
  return G_SOURCE_CONTINUE;
}

// Watches a committed document of a watched host until it has arrived whole, from its size
// at the commit.
void watch_arrival(NavigationState& state, std::string uri) {
  stop_arrival_watch(state);
  state.arriving_uri = std::move(uri);
  state.arrived_bytes = 0;
  state.quiet_checks = 0;
  ask_document_size(state);
  state.arrival_timer = g_timeout_add(ARRIVAL_CHECK_MS, on_arrival_check, &state);
}

void on_load_progress(WebKitWebView*, GParamSpec*, gpointer data) {
  static_cast<NavigationState*>(data)->progressed = true;
}

void release_main_resource(NavigationState& state) {
  if (state.main_resource == nullptr) return;
  g_signal_handlers_disconnect_by_data(state.main_resource, &state);
  g_clear_object(&state.main_resource);
}

void on_main_resource_failed(WebKitWebResource*, GError*, gpointer data) {
  static_cast<NavigationState*>(data)->main_failed = true;
}

// The document has arrived whole, or its load has failed (a failure comes before this).
void on_main_resource_finished(WebKitWebResource*, gpointer data) {
  auto& state = *static_cast<NavigationState*>(data);
  stop_arrival_watch(state);
  // A page of its own has arrived: the next failure counts as the first again.
  if (!state.main_failed && !state.failure_document_loading) {
    state.failed_uri.clear();
    state.failures = 0;
  }
  release_main_resource(state);
}

void track_main_resource(NavigationState& state, WebKitWebResource* resource) {
  release_main_resource(state);
  state.main_resource = WEBKIT_WEB_RESOURCE(g_object_ref(resource));
  state.main_failed = false;
  g_signal_connect(resource, "failed", G_CALLBACK(on_main_resource_failed), &state);
  g_signal_connect(resource, "finished", G_CALLBACK(on_main_resource_finished), &state);
}

// The address without its fragment, as a load requests it.
std::string_view without_fragment(std::string_view uri) {
  return uri.substr(0, uri.find('#'));
}

void remember_decision(NavigationState& state, std::string_view uri, bool gesture) {
  if (!can_be_handed_on(uri)) return;
  state.decided.emplace_back(std::string(without_fragment(uri)), gesture);
  if (state.decided.size() > DECIDED_NAVIGATIONS) state.decided.pop_front();
}

// Whether a user's gesture led to the latest navigation decided for `uri`.
bool decided_by_gesture(const NavigationState& state, std::string_view uri) {
  const std::string_view address = without_fragment(uri);
  for (auto at = state.decided.rbegin(); at != state.decided.rend(); ++at) {
    if (at->first == address) return at->second;
  }
  return false;
}

NavigationState::~NavigationState() {
  if (stall_timer != 0) g_source_remove(stall_timer);
  stop_arrival_watch(*this);
  release_main_resource(*this);
}

// A navigation to a scheme the view does not load is decided before any load starts, so the
// shown page keeps its requests, timers and state: letting it through to fail would start a
// provisional load, which stops the document's loads. The policy cannot tell the main frame
// from a sub-frame, so a mail or phone address goes to the system's handler only when a
// user's gesture (a click) led to it; a frame's source or a script's navigation without one
// is dropped like any other such scheme.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto& state = *static_cast<NavigationState*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !state.window->open()) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* requested = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (requested == nullptr) return FALSE;
  const std::string uri = requested;
  const bool gesture = webkit_navigation_action_is_user_gesture(action);
  switch (scheme_handling(uri)) {
    case SchemeHandling::loaded:
      remember_decision(state, uri, gesture);
      return FALSE;
    case SchemeHandling::handed_to_system:
      if (gesture && can_be_handed_on(uri)) {
        open_with_system(*state.window, uri);
      }
      break;
    case SchemeHandling::dropped:
      break;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// What reaches a failed load of a scheme the view does not load is handled the same way here:
// the policy decides those first, but a server's redirect to one is not put to the policy, so
// a mail or phone address goes to the system's handler only when a user's gesture led to the
// navigation that started the load. A connection failure of a watched host shows the failure
// document.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error,
                        gpointer data) {
  auto& state = *static_cast<NavigationState*>(data);
  if (!state.window->open() || failing_uri == nullptr) return FALSE;
  const std::string uri = failing_uri;
  switch (scheme_handling(uri)) {
    case SchemeHandling::handed_to_system:
      if (state.load_by_gesture && can_be_handed_on(uri)) open_with_system(*state.window, uri);
      return TRUE;
    case SchemeHandling::dropped:
      return TRUE;
    case SchemeHandling::loaded:
      break;
  }
  if (uri == state.tls_failed_uri) {
    state.tls_failed_uri.clear();
    return FALSE;
  }
  if (!connection_failure(error) || !watched_host(uri)) return FALSE;
  show_failure_document(state, uri);
  return TRUE;
}

gboolean on_tls_failed(WebKitWebView*, gchar* failing_uri, GTlsCertificate*, GTlsCertificateFlags,
                       gpointer data) {
  static_cast<NavigationState*>(data)->tls_failed_uri = failing_uri != nullptr ? failing_uri : "";
  return FALSE;  // WebKit's own document tells of the certificate
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto& state = *static_cast<NavigationState*>(data);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || !state.window->open()) return;
  const gint64 now = g_get_monotonic_time();
  const bool again = state.recovering ||
                     (state.recovered_at != 0 && now - state.recovered_at < CRASH_LOOP_GUARD_US);
  state.recovering = true;
  const char* shown = webkit_web_view_get_uri(view);
  if (again || shown == nullptr || *shown == '\0') {
    webkit_web_view_load_uri(view, state.first_uri.c_str());
  } else {
    // A reload starts a new web process for the same history entry.
    webkit_web_view_reload(view);
  }
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto& state = *static_cast<NavigationState*>(data);
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      // The first load to start after the failure document was asked for is that document.
      state.failure_document_loading = std::exchange(state.failure_document_asked, false);
      state.load_by_gesture = false;
      release_main_resource(state);
      stop_arrival_watch(state);
      watch_for_stall(state, webkit_web_view_get_uri(view), true);
      break;
    case WEBKIT_LOAD_REDIRECTED: {
      WebKitWebResource* main = webkit_web_view_get_main_resource(view);
      watch_for_stall(
          state,
          main != nullptr ? webkit_web_resource_get_uri(main) : webkit_web_view_get_uri(view),
          false);
      break;
    }
    case WEBKIT_LOAD_COMMITTED: {
      // A watched document that is still arriving is watched until it has arrived whole.
      const std::string uri = state.pending_uri;
      stop_stall_watch(state);
      if (!uri.empty() && !state.failure_document_loading && state.main_resource != nullptr &&
          state.main_resource == webkit_web_view_get_main_resource(view)) {
        watch_arrival(state, uri);
      }
      break;
    }
    case WEBKIT_LOAD_FINISHED:
      stop_stall_watch(state);
      stop_arrival_watch(state);
      if (state.recovering) {
        state.recovering = false;
        state.recovered_at = g_get_monotonic_time();
      }
      break;
  }
}

// The main resource of a load starts once, after the load itself; a redirect keeps it.
void on_resource_load_started(WebKitWebView* view, WebKitWebResource* resource,
                              WebKitURIRequest* request, gpointer data) {
  auto& state = *static_cast<NavigationState*>(data);
  if (resource != webkit_web_view_get_main_resource(view) || !webkit_web_view_is_loading(view)) {
    return;
  }
  const char* uri = webkit_uri_request_get_uri(request);
  track_main_resource(state, resource);
  state.load_by_gesture = uri != nullptr && decided_by_gesture(state, uri);
  watch_for_stall(state, uri, false);
}

}  // namespace

SchemeHandling scheme_handling(std::string_view uri) {
  const std::string scheme = lower_scheme(uri);
  static constexpr std::array<std::string_view, 5> LOADED{"http", "https", "about", "data", "blob"};
  for (auto loaded : LOADED) {
    if (scheme == loaded) return SchemeHandling::loaded;
  }
  if (scheme == LOCAL_SCHEME) return SchemeHandling::loaded;
  if (scheme == "mailto" || scheme == "tel") return SchemeHandling::handed_to_system;
  return SchemeHandling::dropped;
}

bool watched_host(std::string_view uri) {
  auto url = config::parse_url(uri);
  if (!url || !url->host) return false;
  std::string host = *url->host;
  for (char& c : host) c = g_ascii_tolower(c);
  return host == REMOTE_HOSTNAME || host == "localhost";
}

void watch_navigation(WindowCore& window, std::string_view first_uri) {
  auto* state = new NavigationState{};
  state->window = &window;
  state->first_uri = std::string(first_uri);
  g_object_set_data_full(G_OBJECT(window.view), "tolmi-navigation", state,
                         [](gpointer data) { delete static_cast<NavigationState*>(data); });
  g_signal_connect(window.view, "decide-policy", G_CALLBACK(on_decide_policy), state);
  g_signal_connect(window.view, "load-failed", G_CALLBACK(on_load_failed), state);
  g_signal_connect(window.view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_failed), state);
  g_signal_connect(window.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   state);
  g_signal_connect(window.view, "load-changed", G_CALLBACK(on_load_changed), state);
  g_signal_connect(window.view, "resource-load-started", G_CALLBACK(on_resource_load_started),
                   state);
  g_signal_connect(window.view, "notify::estimated-load-progress", G_CALLBACK(on_load_progress),
                   state);
}

}  // namespace tolmi::platform::webview::detail
