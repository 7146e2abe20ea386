#pragma once
// Windows of the web-view shell: each a GTK window holding one WebKit web view (its webview
// label is the window's label). Every operation runs on the UI thread.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/page/window_event.hpp"
#include "platform/webview/shell_error.hpp"

namespace tolmi::platform::webview {

class ApplicationHandle;

namespace detail {
struct AppCore;
struct WindowCore;
}  // namespace detail

using page::PhysicalPosition;
using page::PhysicalSize;
using page::Theme;
using page::WindowEvent;
using page::WindowEventKind;

using WindowEventHandler = std::function<void(const WindowEvent& event)>;

// A handle to one window; copies (`window_clone`) refer to the same window. Once the window
// has been destroyed every query and action fails with "window <label> has been closed".
class Window {
 public:
  const std::string& label() const;

  // Maximises at once (the window manager carries it out).
  std::expected<void, ShellError> maximize() const;
  // Asks the window to close, as the user's close button does.
  std::expected<void, ShellError> close() const;
  std::expected<void, ShellError> show() const;

  // Registers `handler` for every later event of the window. The registration is queued to
  // the message loop: events that happen before the loop has processed it (the window's
  // creation, a maximise during set-up) do not reach the handler. Called on the UI thread.
  void on_event(WindowEventHandler handler) const;

  std::expected<double, ShellError> scale_factor() const;
  std::expected<bool, ShellError> is_maximized() const;
  // The content area's size, physical pixels.
  std::expected<PhysicalSize, ShellError> inner_size() const;
  // The outer frame's top-left corner on the desktop, physical pixels.
  std::expected<PhysicalPosition, ShellError> outer_position() const;

  explicit Window(std::shared_ptr<detail::WindowCore> core);
  const std::shared_ptr<detail::WindowCore>& core() const { return core_; }

 private:
  std::shared_ptr<detail::WindowCore> core_;
  std::string label_;
};

inline Window window_clone(const Window& window) {
  return window;
}

// Builds a window with its web view. Sizes and positions are logical pixels (the shell
// multiplies them by the window's scale factor).
class WindowBuilder {
 public:
  // `path` is application-relative: "/" is the embedded loader page
  // (tolmi://tolmi.localhost/); any other path is served from the embedded assets likewise.
  WindowBuilder(const ApplicationHandle& app, std::string label, std::string path);

  WindowBuilder& title(std::string title);
  WindowBuilder& inner_size(double width, double height);
  WindowBuilder& resizable(bool resizable);
  // The outer frame's top-left corner; without it the system places the window.
  WindowBuilder& position(double x, double y);
  // A script run at the start of every document of the top frame (not in sub-frames),
  // before the document's own scripts.
  WindowBuilder& init_script(std::string javascript);

  // Creates the window and its web view and starts loading the first page. A window given no
  // icon gets the application context's default window icon. Fails when the label is taken,
  // the path is not application-relative, or the application has ended.
  std::expected<Window, ShellError> build();

 private:
  std::shared_ptr<detail::AppCore> app_;
  std::string label_;
  std::string path_;
  std::string title_;
  double width_ = 800.0;
  double height_ = 600.0;
  bool resizable_ = true;
  std::optional<std::pair<double, double>> position_;
  std::vector<std::string> init_scripts_;
};

}  // namespace tolmi::platform::webview
