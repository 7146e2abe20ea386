// The application: builder, handle, the build of the browser context and the message loop.
#include "platform/webview/application.hpp"

#include <unistd.h>
#include <cstdio>

#include "platform/webview/app_core.hpp"
#include "platform/webview/asset_server.hpp"
#include "tolmi/remote_origin.hpp"

namespace tolmi::platform::webview {

using detail::AppCore;

// --- builder --------------------------------------------------------------------------------

AppBuilder shell_builder_default() {
  return {};
}

void register_plugin(AppBuilder& builder, Plugin plugin) {
  // Dropping same-named entries first keeps one plugin per name, the latest registered, moved to
  // the end: registering "menu" twice leaves only the second, last in the list.
  std::erase_if(builder.plugins, [&](const Plugin& other) { return other.name == plugin.name; });
  builder.plugins.push_back(std::move(plugin));
}

void set_command_handler(AppBuilder& builder, CommandHandler handler) {
  builder.command_handler = std::move(handler);
}

void set_setup_hook(AppBuilder& builder, SetupHook hook) {
  builder.setup_hook = std::move(hook);
}

std::expected<void, ShellError> check_event_name(std::string_view name) {
  // An empty name starts out refused; the loop then checks every character without stopping early,
  // so "app:ready" passes and "app ready" fails on its space.
  bool ok = !name.empty();
  for (char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '/' || c == ':' || c == '_';
    ok = ok && allowed;
  }
  if (ok) return {};
  return std::unexpected(
      ShellError{"Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."});
}

// --- handle ---------------------------------------------------------------------------------

ApplicationHandle::ApplicationHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

std::expected<std::filesystem::path, ShellError> ApplicationHandle::app_data_dir() const {
  // This is the same folder create_web_context gives WebKit for the browser profile; a null or
  // empty data folder or an empty identifier gives an error, never a path.
  const char* data = g_get_user_data_dir();
  const std::string& identifier = core_->context.config.identity.identifier;
  if (data == nullptr || *data == '\0' || identifier.empty()) {
    return std::unexpected(ShellError{"the user data folder is not available"});
  }
  return std::filesystem::path(data) / identifier;
}

std::expected<void, ShellError> ApplicationHandle::emit_event(std::string_view name,
                                                              std::string payload_json) const {
  // The name is checked on the calling thread so that a bad name fails here; only delivery is
  // queued.
  if (auto checked = check_event_name(name); !checked) return checked;
  // Weak, so the queued work does not keep the application alive and delivers nothing once it is
  // gone; the name is copied since the view may not outlive this call.
  std::weak_ptr<AppCore> weak = core_;
  detail::run_on_ui_thread([weak, name = std::string(name), payload = std::move(payload_json)] {
    if (auto core = weak.lock()) detail::deliver_page_event(*core, name, payload);
  });
  return {};
}

std::optional<Window> ApplicationHandle::get_window(std::string_view label) const {
  // Skips records whose window is null, so a destroyed window that is still listed is not
  // returned.
  for (const auto& window : core_->windows) {
    if (window->label == label && window->open()) return Window(window);
  }
  return std::nullopt;
}

std::vector<Window> ApplicationHandle::windows() const {
  std::vector<Window> open;
  for (const auto& window : core_->windows) {
    if (window->open()) open.emplace_back(window);
  }
  return open;
}

const config::ApplicationContext& ApplicationHandle::context() const {
  return core_->context;
}

// --- build and run --------------------------------------------------------------------------

namespace detail {

std::vector<Plugin> application_plugins(const AppBuilder& builder) {
  // Each builder plugin removes any plugin of its name, then is appended: a builder "menu"
  // replaces the built-in one and comes last.
  std::vector<Plugin> plugins = builtin_plugins();
  for (const auto& plugin : builder.plugins) {
    std::erase_if(plugins, [&](const Plugin& other) { return other.name == plugin.name; });
    plugins.push_back(plugin);
  }
  return plugins;
}

void window_was_destroyed(AppCore& app, WindowCore& window) {
  // Matched by address. Ending the loop makes gtk_main return in build_and_run_app, which then
  // exits with status 0.
  std::erase_if(app.windows, [&](const auto& open) { return open.get() == &window; });
  if (app.windows.empty()) gtk_main_quit();
}

namespace {

[[noreturn]] void exit_process(int status) {
  // _exit skips atexit handlers and static destructors, including stdio's own flush, so both
  // streams are flushed by hand first.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  exit_process(101);
}

std::string user_folder(const char* base, const std::string& identifier) {
  gchar* path = g_build_filename(base, identifier.c_str(), nullptr);
  std::string text = path;
  g_free(path);
  return text;
}

// The browser context: profile data in the user's data and cache folders under the bundle
// identifier, the embedded assets under the local scheme (secure, so that https pages may
// load them), and the test certificate when the build names one.
std::expected<WebKitWebContext*, std::string> create_web_context(AppCore& app) {
  const std::string& identifier = app.context.config.identity.identifier;
  // Without an identifier the profile would land directly in the user's shared data and cache
  // folders, so the build refuses instead.
  if (identifier.empty()) return std::unexpected(std::string("no bundle identifier"));
  const std::string data = user_folder(g_get_user_data_dir(), identifier);
  const std::string cache = user_folder(g_get_user_cache_dir(), identifier);
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  auto* context = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager, nullptr));
  const std::string cookies = data + "/cookies.sqlite";
  webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context),
                                               cookies.c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  g_object_unref(manager);

  const std::string scheme(LOCAL_SCHEME);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_local_request, &app,
                                         nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), scheme.c_str());

  const ShellSettings& settings = app.settings;
  if (!settings.tls_certificate_file.empty()) {
    GError* error = nullptr;
    GTlsCertificate* certificate =
        g_tls_certificate_new_from_file(settings.tls_certificate_file.c_str(), &error);
    // The error is set on failure; both it and the half-built context are freed before returning.
    if (certificate == nullptr) {
      std::string text = "the test certificate " + settings.tls_certificate_file +
                         " cannot be read: " + error->message;
      g_error_free(error);
      g_object_unref(context);
      return std::unexpected(text);
    }
    webkit_web_context_allow_tls_certificate_for_host(context, certificate,
                                                      settings.tls_host.c_str());
    g_object_unref(certificate);
  }
  return context;
}

void on_theme_setting(GObject*, GParamSpec*, gpointer data) {
  AppCore& app = *static_cast<AppCore*>(data);
  const Theme theme = current_theme();
  // Both notify signals land here, and a theme change that keeps the light or dark choice is
  // dropped, so handlers see one theme_changed per actual switch.
  if (theme == app.theme) return;
  app.theme = theme;
  WindowEvent event;
  event.kind = WindowEventKind::theme_changed;
  event.theme = theme;
  // A copy, since a handler may close its window and window_was_destroyed would then erase from
  // the list being walked.
  auto windows = app.windows;
  for (const auto& window : windows) {
    if (window->open()) deliver_window_event(*window, event);
  }
}

// The loop's first event: the declared windows, then the set-up hook, once.
gboolean run_setup_on_start(gpointer data) {
  // data is the heap shared_ptr made in build_and_run_app; it is never freed, so the core it
  // points to lives until exit.
  auto& core = *static_cast<std::shared_ptr<AppCore>*>(data);
  if (core->setup_done) return G_SOURCE_REMOVE;
  core->setup_done = true;
  ApplicationHandle app(core);
  for (const auto& declared : core->context.config.app.windows) {
    // Declared windows are built in configuration order before the hook runs; the first failure
    // ends the process.
    auto built = WindowBuilder(app, declared.label, declared.url).title(declared.title).build();
    if (!built) fatal("Failed to setup app: " + describe_shell_error(built.error()));
  }
  if (core->setup_hook) {
    std::expected<void, ShellError> result;
    // Exceptions become errors so they exit with the same message instead of unwinding through the
    // C main loop.
    try {
      result = core->setup_hook(app);
    } catch (const std::exception& error) {
      result = std::unexpected(ShellError{error.what()});
    } catch (...) {
      result = std::unexpected(ShellError{"unknown error"});
    }
    if (!result) {
      fatal("Failed to setup app: error encountered during setup hook: " +
            describe_shell_error(result.error()));
    }
  }
  // Quits when windows were declared but none is open any more; with none declared, the loop keeps
  // running even with no window.
  if (core->windows.empty() && !core->context.config.app.windows.empty()) gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace
}  // namespace detail

ShellSettings shell_settings_from_build() {
  return {std::string(TEST_TLS_CERTIFICATE), std::string(REMOTE_HOSTNAME)};
}

void build_and_run_app(AppBuilder builder, config::ApplicationContext context) {
  build_and_run_app(std::move(builder), std::move(context), shell_settings_from_build());
}

void build_and_run_app(AppBuilder builder, config::ApplicationContext context,
                       ShellSettings settings) {
  auto fail = [](const std::string& reason) {
    detail::fatal("Failed to run the application: " + reason);
  };
  // gtk_init_check fails instead of aborting when no display can be opened, so the failure gets
  // the usual message and status.
  if (!gtk_init_check(nullptr, nullptr)) fail("the display cannot be opened");
  // The key is drawn once per run before anything else is built; a failing random source stops the
  // start.
  auto key = detail::draw_bridge_key();
  if (!key) fail(key.error());

  auto core = std::make_shared<AppCore>(std::move(context));
  core->self = core;
  core->settings = std::move(settings);
  core->plugins = detail::application_plugins(builder);
  core->command_handler = std::move(builder.command_handler);
  core->setup_hook = std::move(builder.setup_hook);
  core->bridge_key = std::move(*key);
  // Needs settings and the context already set: it reads the identifier and the certificate
  // settings.
  auto web_context = detail::create_web_context(*core);
  if (!web_context) fail(web_context.error());
  core->web_context = *web_context;

  // Recorded before the signals are connected, so the first notification compares against the
  // theme at start.
  core->theme = detail::current_theme();
  if (GtkSettings* gtk_settings = gtk_settings_get_default()) {
    g_signal_connect(gtk_settings, "notify::gtk-theme-name", G_CALLBACK(detail::on_theme_setting),
                     core.get());
    g_signal_connect(gtk_settings, "notify::gtk-application-prefer-dark-theme",
                     G_CALLBACK(detail::on_theme_setting), core.get());
  }

  // The application lives until the process ends; the loop's first event runs the set-up.
  auto* keep = new std::shared_ptr<AppCore>(core);
  // High priority runs the set-up ahead of default-priority events; keep is never freed, which
  // keeps the raw core pointers above valid until exit.
  g_idle_add_full(G_PRIORITY_HIGH, detail::run_setup_on_start, keep, nullptr);
  gtk_main();
  detail::exit_process(0);
}

}  // namespace tolmi::platform::webview
