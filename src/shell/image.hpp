// Images that pages hand to menus and tray icons: 8-bit RGBA pixels, rows
// top to bottom, made from raw pixels, from encoded bytes (PNG, JPEG, GIF,
// BMP or ICO) or from a file.
//
// Everything here comes from a page, so every size is checked before any
// pixel memory is taken: a decoder is told to stop as soon as an image
// header names a size beyond the limits below (a small file can declare a
// huge image), and encoded input is bounded too. Only formats whose
// decoding work grows with the file and the image are read: a vector
// format (SVG) can ask for any amount of work in a few bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "base/result.hpp"
#include "shell/gobject_ptr.hpp"

namespace telvar::shell {

inline constexpr int kMaxImageSide = 16384;                     // pixels, either way
inline constexpr std::uint64_t kMaxImagePixels = 1ull << 25;    // 32 Mi pixels: 128 MiB of RGBA
inline constexpr std::size_t kMaxEncodedImageBytes = 64u << 20;  // encoded input and image files
// What one web view's pages may hold at once.
inline constexpr std::uint64_t kMaxPageImages = 1024;
inline constexpr std::uint64_t kMaxPageImagePixels = kMaxImagePixels;

struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

class ImageError {
public:
    enum class Kind {
        BadSize,          // width or height not a positive integer within the limits
        SizeMismatch,     // the RGBA buffer is not width * height * 4 bytes
        TooLarge,         // an encoded image declares a size beyond the limits
        InputTooLarge,    // encoded bytes or a file beyond kMaxEncodedImageBytes
        Undecodable,      // not an image gdk-pixbuf reads, or a damaged one
        UnsupportedFormat,  // an image, but of a format pages may not use
        Unreadable,       // from_path: missing, unreadable, no regular file, too large or no image
        PageImagesFull,   // the page holds kMaxPageImages images already
        PagePixelsFull,   // the page's images would hold more than kMaxPageImagePixels
    };
    ImageError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind() const { return kind_; }
    // The text a page sees.
    std::string message() const;

private:
    Kind kind_;
    std::string detail_;
};

template <class T>
using ImageResult = Result<T, ImageError>;

// Raw pixels with their size; the buffer must match the size exactly.
ImageResult<Image> image_from_rgba(std::vector<std::uint8_t> rgba, std::int64_t width, std::int64_t height);
// Encoded bytes of any format gdk-pixbuf reads.
ImageResult<Image> decode_image(std::span<const std::uint8_t> bytes);
// A regular file holding an encoded image. Other kinds of file (a FIFO, a
// device) are refused without being read, so nothing blocks on them. Every
// failure has the same text (Unreadable): a page learns nothing of which
// files exist.
ImageResult<Image> read_image_file(const std::string& path);

// The image as a pixbuf of its own (GTK widgets keep a reference).
GObjectPtr<GdkPixbuf> image_pixbuf(const Image& image);

}  // namespace telvar::shell
