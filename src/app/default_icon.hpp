// The default icon of every window that sets none, and of the tray: 32 x 32
// pixels, 8-bit RGBA, rows top to bottom, fully opaque. Drawn at build time
// from icons/mark.txt.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace telvar::app {

inline constexpr int kDefaultIconSize = 32;
inline constexpr std::size_t kDefaultIconBytes = 32 * 32 * 4;
extern const std::array<std::uint8_t, kDefaultIconBytes> kDefaultIconPixels;

}  // namespace telvar::app
