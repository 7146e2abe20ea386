#pragma once
// The set-up step: creates window `main` from the saved window state with the loader page and
// the injected offline script, registers the handler that saves the window state, and starts
// the hot-plug watcher.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/webview/application.hpp"
#include "platform/webview/window.hpp"
#include "printer/discovery/hotplug_watcher.hpp"
#include "shell/core/window_state.hpp"

namespace tolmi::shell {

inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";
inline constexpr std::string_view MAIN_WINDOW_PATH = "/";

// The offline overlay script, run at the start of every document of window `main`'s top frame.
std::string_view offline_overlay_script();

// Runs once on the UI thread when the message loop starts, before any window exists. Fails
// with the shell's error when the window cannot be built or maximised.
std::expected<void, platform::webview::ShellError> setup_main_window(
    platform::webview::ApplicationHandle& app);

// The application's data folder as the window state sees it.
class ShellAppDataFolder : public AppDataFolder {
 public:
  explicit ShellAppDataFolder(platform::webview::ApplicationHandle app);
  std::expected<std::filesystem::path, std::string> app_data_dir() const override;

 private:
  platform::webview::ApplicationHandle app_;
};

// A window of the shell as the window state's save sees it.
class ShellWindowQueries : public WindowQueries {
 public:
  ShellWindowQueries(platform::webview::Window window, platform::webview::ApplicationHandle app);
  std::expected<std::filesystem::path, std::string> app_data_dir() const override;
  std::expected<double, std::string> scale_factor() const override;
  std::expected<bool, std::string> is_maximized() const override;
  std::expected<PhysicalSize, std::string> inner_size() const override;
  std::expected<PhysicalPosition, std::string> outer_position() const override;

 private:
  platform::webview::Window window_;
  ShellAppDataFolder folder_;
};

// The application handle as the hot-plug watcher's event sink.
class ShellEventSink : public discovery::EventSink {
 public:
  explicit ShellEventSink(platform::webview::ApplicationHandle app);
  bool check_event_name(std::string_view name) override;
  std::expected<void, std::string> emit_event(std::string_view name) override;

 private:
  platform::webview::ApplicationHandle app_;
};

}  // namespace tolmi::shell
