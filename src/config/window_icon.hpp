#pragma once
// The default window icon: 32 x 32 pixels, 8-bit RGBA, rows top to bottom, kept in the
// program's constant data.
#include <cstddef>
#include <cstdint>
#include <span>

namespace tolmi::config {

struct Icon {
  std::span<const unsigned char> rgba;  // width * height * 4 bytes, not owned
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

inline constexpr std::uint32_t WINDOW_ICON_SIZE = 32;
inline constexpr std::size_t WINDOW_ICON_BYTES = 4096;

// Refers to the constant pixels; copies nothing.
Icon default_window_icon();

}  // namespace tolmi::config
