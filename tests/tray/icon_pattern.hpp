// A 32 x 32 RGBA test image in which every pixel differs, so that a swapped
// channel, row or column shows in the PNG read back.
#pragma once

#include <cstdint>
#include <vector>

namespace telvar::desktop::test {

inline std::vector<std::uint8_t> icon_pattern() {
    std::vector<std::uint8_t> rgba;
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            rgba.push_back(static_cast<std::uint8_t>(x * 8));
            rgba.push_back(static_cast<std::uint8_t>(y * 8));
            rgba.push_back(static_cast<std::uint8_t>(255 - x * 4 - y * 3));
            rgba.push_back(static_cast<std::uint8_t>(x == y ? 128 : 255));
        }
    }
    return rgba;
}

}  // namespace telvar::desktop::test
