#pragma once
// Small PNG files built byte by byte, for images that no encoder would
// write: a header whose size does not match the pixel data, and a
// decompression bomb (a small file that declares a huge image).

#include <gio/gio.h>

#include <cstdint>
#include <string>
#include <vector>

namespace telvar::test {

inline std::uint32_t png_crc(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0xffffffffu) {
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return crc;
}

inline void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

inline void png_chunk(std::vector<std::uint8_t>& out, const char type[5], const std::vector<std::uint8_t>& data) {
    put32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put32(out, png_crc(out.data() + start, out.size() - start) ^ 0xffffffffu);
}

// zlib-compressed `rows` rows of `row_bytes` zero bytes, each after a
// filter byte of 0.
inline std::vector<std::uint8_t> zlib_zero_rows(std::uint32_t rows, std::uint32_t row_bytes) {
    GZlibCompressor* compressor = g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_ZLIB, 1);
    std::vector<std::uint8_t> input(static_cast<std::size_t>(row_bytes) + 1, 0);
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> buffer(1 << 20);
    for (std::uint32_t r = 0; r <= rows; ++r) {
        const bool last = r == rows;
        std::size_t offset = 0;
        for (;;) {
            gsize read = 0, written = 0;
            GConverterResult result = g_converter_convert(
                G_CONVERTER(compressor), last ? nullptr : input.data() + offset, last ? 0 : input.size() - offset,
                buffer.data(), buffer.size(), last ? G_CONVERTER_INPUT_AT_END : G_CONVERTER_NO_FLAGS, &read,
                &written, nullptr);
            out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(written));
            offset += read;
            if (result == G_CONVERTER_ERROR || result == G_CONVERTER_FINISHED) break;
            if (!last && offset >= input.size()) break;
        }
    }
    g_object_unref(compressor);
    return out;
}

// An 8-bit RGBA PNG whose header says width x height and whose pixel data
// is `rows` zero rows of `row_pixels` pixels.
inline std::vector<std::uint8_t> crafted_png(std::uint32_t width, std::uint32_t height, std::uint32_t rows,
                                             std::uint32_t row_pixels) {
    std::vector<std::uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<std::uint8_t> ihdr;
    put32(ihdr, width);
    put32(ihdr, height);
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, adaptive filter, no interlace
    png_chunk(out, "IHDR", ihdr);
    png_chunk(out, "IDAT", zlib_zero_rows(rows, row_pixels * 4));
    png_chunk(out, "IEND", {});
    return out;
}

// An interlaced (Adam7) 8-bit RGBA PNG of width x height zero pixels: its
// rows arrive in seven passes, each pass a sub-image of its own.
inline std::vector<std::uint8_t> interlaced_zero_png(std::uint32_t width, std::uint32_t height) {
    struct Pass {
        std::uint32_t x0, y0, dx, dy;
    };
    const Pass passes[] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    std::uint32_t bytes = 0;
    for (const Pass& p : passes) {
        const std::uint32_t w = width > p.x0 ? (width - p.x0 + p.dx - 1) / p.dx : 0;
        const std::uint32_t h = height > p.y0 ? (height - p.y0 + p.dy - 1) / p.dy : 0;
        if (w > 0 && h > 0) bytes += h * (1 + w * 4);
    }
    std::vector<std::uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<std::uint8_t> ihdr;
    put32(ihdr, width);
    put32(ihdr, height);
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 1});  // as above, Adam7 interlace
    png_chunk(out, "IHDR", ihdr);
    png_chunk(out, "IDAT", zlib_zero_rows(1, bytes - 1));  // all zero bytes: filters and pixels alike
    png_chunk(out, "IEND", {});
    return out;
}

}  // namespace telvar::test
