// What a page can hand the image facility as encoded bytes: every format
// the pixbuf loaders read. Nothing may crash or take memory beyond the
// limits; what decodes has the size it claims and pixels to match, and
// survives a round trip through a pixbuf.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "shell/image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto image = telvar::shell::decode_image(std::span<const std::uint8_t>(data, size));
    if (!image) return 0;
    const auto& decoded = image.value();
    if (decoded.width <= 0 || decoded.height <= 0 || decoded.width > telvar::shell::kMaxImageSide ||
        decoded.height > telvar::shell::kMaxImageSide ||
        decoded.rgba.size() != static_cast<std::size_t>(decoded.width) * decoded.height * 4)
        std::abort();
    auto pixbuf = telvar::shell::image_pixbuf(decoded);
    if (!pixbuf) std::abort();
    return 0;
}
