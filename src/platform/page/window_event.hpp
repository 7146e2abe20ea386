#pragma once
// A window's sizes, positions and events as plain values, in physical pixels. The web-view
// layer reports its windows' events in these terms.
#include <cstdint>

namespace tolmi::platform::page {

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

enum class Theme { light, dark };

enum class WindowEventKind {
  resized,               // `size`: the new inner size, physical pixels
  moved,                 // `position`: the new outer position, physical pixels
  close_requested,       // the user asked to close; the close goes ahead
  destroyed,             // the window is gone
  focused,               // `focused`: gained (true) or lost (false)
  scale_factor_changed,  // `scale_factor`: the new factor
  theme_changed,         // `theme`: the new theme
};

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::resized;
  PhysicalSize size{};
  PhysicalPosition position{};
  bool focused = false;
  double scale_factor = 1.0;
  Theme theme = Theme::light;
};

}  // namespace tolmi::platform::page
