// Navigation off the main road. WebKit gives a navigation policy no way to tell the main
// frame from a sub-frame, but its load-failed signal is the main frame's alone: a main-frame
// navigation to a scheme the view cannot show fails there, before the shown page is touched,
// and handling the failure keeps that page with its state.
#include "platform/webview/navigation.hpp"

#include <array>
#include <memory>
#include <string>

#include "config/url.hpp"
#include "platform/webview/app_core.hpp"
#include "tolmi/embedded/load_failure_page.hpp"
#include "tolmi/remote_origin.hpp"

namespace tolmi::platform::webview::detail {
namespace {

// A second end of the web process while the page is being loaded again for the first one,
// or this soon after that load has finished, shows the window's first page instead of
// loading the same page once more. Counting from the load's end keeps a page that ends its
// process on every load from being loaded for ever on a machine where loads are slow.
constexpr gint64 CRASH_LOOP_GUARD_US = 10'000'000;

struct NavigationState {
  WindowCore* window = nullptr;
  std::string first_uri;
  bool recovering = false;     // a load after a crash has started and not yet finished
  gint64 recovered_at = 0;     // when the last load after a crash finished
  std::string tls_failed_uri;  // the load that failed on its certificate
};

std::string lower_scheme(std::string_view uri) {
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos) return {};
  std::string scheme(uri.substr(0, colon));
  for (char& c : scheme) c = g_ascii_tolower(c);
  return scheme;
}

// A failure of the connection itself (refused, reset, timed out, no such host): the case
// the offline overlay is for. Refusals by policy, unknown content, redirect loops and
// certificate errors are not, and reloading would only fail the same way again.
bool connection_failure(const GError* error) {
  if (error->domain == WEBKIT_NETWORK_ERROR) {
    return error->code == WEBKIT_NETWORK_ERROR_FAILED ||
           error->code == WEBKIT_NETWORK_ERROR_TRANSPORT;
  }
  if (error->domain == G_IO_ERROR) return error->code != G_IO_ERROR_CANCELLED;
  return error->domain == G_RESOLVER_ERROR;
}

// Hands the address to the system's handler the way an intercepted link does: as a call of
// "plugin:opener|open_url" from the shown page, so the same admission and scope decide.
void open_with_system(WindowCore& window, const std::string& page_uri, const std::string& uri) {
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

gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri, GError* error,
                        gpointer data) {
  auto& state = *static_cast<NavigationState*>(data);
  if (!state.window->open() || failing_uri == nullptr) return FALSE;
  const std::string uri = failing_uri;
  switch (scheme_handling(uri)) {
    case SchemeHandling::handed_to_system: {
      // The view's address is back on the shown page once its navigation has failed.
      const char* shown = webkit_web_view_get_uri(view);
      open_with_system(*state.window, shown != nullptr ? shown : "", uri);
      return TRUE;
    }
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
  const std::string page(embedded::load_failure_page_text());
  webkit_web_view_load_alternate_html(view, page.c_str(), uri.c_str(), uri.c_str());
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

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto& state = *static_cast<NavigationState*>(data);
  if (event != WEBKIT_LOAD_FINISHED || !state.recovering) return;
  state.recovering = false;
  state.recovered_at = g_get_monotonic_time();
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
  auto* state = new NavigationState{&window, std::string(first_uri), false, 0, {}};
  g_object_set_data_full(G_OBJECT(window.view), "tolmi-navigation", state,
                         [](gpointer data) { delete static_cast<NavigationState*>(data); });
  g_signal_connect(window.view, "load-failed", G_CALLBACK(on_load_failed), state);
  g_signal_connect(window.view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_failed), state);
  g_signal_connect(window.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   state);
  g_signal_connect(window.view, "load-changed", G_CALLBACK(on_load_changed), state);
}

}  // namespace tolmi::platform::webview::detail
