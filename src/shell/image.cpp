#include "shell/image.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace telvar::shell {

namespace {

using Kind = ImageError::Kind;

bool within_limits(std::int64_t width, std::int64_t height) {
    return width > 0 && height > 0 && width <= kMaxImageSide && height <= kMaxImageSide &&
           static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) <= kMaxImagePixels;
}

std::string size_text(std::int64_t width, std::int64_t height) {
    return std::to_string(width) + " x " + std::to_string(height);
}

// Told the decoded size before any pixel memory is taken. A size beyond the
// limits is replaced by 0 x 0, which gdk-pixbuf's loaders treat as "stop":
// they allocate nothing and fail, and the write loop below stops feeding.
//
// gdk-pixbuf hands out a partly filled image when the data ends early (a
// truncated file, or a header that promises more rows than the data
// holds); the rows the loader reports as decoded tell the two apart.
struct SizeGuard {
    int width = 0;
    int height = 0;
    bool refused = false;
    std::vector<bool> rows;  // decoded rows, once the image is allocated
    std::size_t rows_done = 0;
    bool updated = false;
};

void on_area_prepared(GdkPixbufLoader* loader, gpointer data) {
    auto* guard = static_cast<SizeGuard*>(data);
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader))
        guard->rows.assign(static_cast<std::size_t>(std::max(0, gdk_pixbuf_get_height(pixbuf))), false);
}

void on_area_updated(GdkPixbufLoader*, int, int y, int, int height, gpointer data) {
    auto* guard = static_cast<SizeGuard*>(data);
    guard->updated = true;
    const auto total = static_cast<int>(guard->rows.size());
    for (int row = std::max(0, y); row < std::min(total, y + height); ++row) {
        if (!guard->rows[static_cast<std::size_t>(row)]) {
            guard->rows[static_cast<std::size_t>(row)] = true;
            ++guard->rows_done;
        }
    }
}

void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
    auto* guard = static_cast<SizeGuard*>(data);
    guard->width = width;
    guard->height = height;
    if (!within_limits(width, height)) {
        guard->refused = true;
        gdk_pixbuf_loader_set_size(loader, 0, 0);
    }
}

ImageResult<Image> from_pixbuf(GdkPixbuf* pixbuf) {
    if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8)
        return Failure{ImageError(Kind::Undecodable, "unsupported pixel format")};
    const int width = gdk_pixbuf_get_width(pixbuf);
    const int height = gdk_pixbuf_get_height(pixbuf);
    if (!within_limits(width, height)) return Failure{ImageError(Kind::TooLarge, size_text(width, height))};
    GObjectPtr<GdkPixbuf> with_alpha =
        gdk_pixbuf_get_has_alpha(pixbuf) ? retain(pixbuf) : adopt(gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0));
    if (!with_alpha || gdk_pixbuf_get_n_channels(with_alpha.get()) != 4)
        return Failure{ImageError(Kind::Undecodable, "unsupported pixel format")};
    Image image{width, height, {}};
    const auto row = static_cast<std::size_t>(width) * 4;
    image.rgba.resize(row * static_cast<std::size_t>(height));
    const int stride = gdk_pixbuf_get_rowstride(with_alpha.get());
    const guint8* pixels = gdk_pixbuf_read_pixels(with_alpha.get());
    for (int y = 0; y < height; ++y)
        std::memcpy(image.rgba.data() + row * static_cast<std::size_t>(y),
                    pixels + static_cast<std::ptrdiff_t>(stride) * y, row);
    return image;
}

std::uint32_t be32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) << 24 | static_cast<std::uint32_t>(bytes[at + 1]) << 16 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 8 | static_cast<std::uint32_t>(bytes[at + 3]);
}

// The gdk-pixbuf loader for the format the bytes start with, among those a
// page may use; null for any other.
const char* loader_for(std::span<const std::uint8_t> b) {
    auto starts = [&](std::initializer_list<std::uint8_t> magic) {
        return b.size() >= magic.size() && std::equal(magic.begin(), magic.end(), b.begin());
    };
    if (starts({0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'})) return "png";
    if (starts({0xff, 0xd8, 0xff})) return "jpeg";
    if (starts({'G', 'I', 'F', '8', '7', 'a'}) || starts({'G', 'I', 'F', '8', '9', 'a'})) return "gif";
    if (starts({'B', 'M'})) return "bmp";
    if (starts({0, 0, 1, 0}) || starts({0, 0, 2, 0})) return "ico";  // icons and cursors
    return nullptr;
}

// Whether a PNG's chunks run whole up to IEND (PNG, section 5.6). The PNG
// loader hands out a full-size image however early the data ends, and an
// interlaced image's first pass touches every row; only the end chunk
// says that the data is complete.
bool png_reaches_its_end(std::span<const std::uint8_t> bytes) {
    std::size_t at = 8;
    while (bytes.size() - at >= 12) {
        const std::uint64_t length = be32(bytes, at);
        const bool end = std::equal(bytes.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                    bytes.begin() + static_cast<std::ptrdiff_t>(at + 8), "IEND");
        if (length > bytes.size() - at - 12) return false;
        if (end) return true;
        at += 12 + static_cast<std::size_t>(length);
    }
    return false;
}

std::uint32_t le32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// gdk-pixbuf's BMP and ICO loaders reserve buffers as large as the header
// sizes and data offsets their files name (up to 4 GiB) before they look
// further. A size or offset beyond the data can only be a damaged or
// hostile file; nothing of such a file is handed to them.
bool names_data_beyond_its_end(std::span<const std::uint8_t> bytes) {
    const std::size_t size = bytes.size();
    if (size >= 18 && bytes[0] == 'B' && bytes[1] == 'M')  // file header, then the info header's size
        return le32(bytes, 10) > size || le32(bytes, 14) > size;
    if (size >= 6 && bytes[0] == 0 && bytes[1] == 0 && (bytes[2] == 1 || bytes[2] == 2) && bytes[3] == 0) {
        // ICO and CUR: a directory of 16-byte entries, each with the size
        // and offset of its image.
        const std::size_t count = static_cast<std::size_t>(bytes[4]) | static_cast<std::size_t>(bytes[5]) << 8;
        for (std::size_t i = 0; i < count && 6 + 16 * i + 16 <= size; ++i) {
            const std::size_t entry = 6 + 16 * i;
            if (le32(bytes, entry + 8) > size || le32(bytes, entry + 12) > size) return true;
        }
    }
    return false;
}

}  // namespace

std::string ImageError::message() const {
    switch (kind_) {
        case Kind::BadSize:
            return "invalid image size " + detail_ + ": width and height must be whole numbers from 1 to " +
                   std::to_string(kMaxImageSide) + " with at most " + std::to_string(kMaxImagePixels) + " pixels";
        case Kind::SizeMismatch: return "the RGBA data does not match the image size: " + detail_;
        case Kind::TooLarge:
            return "image too large: " + detail_ + " exceeds the limit of " + std::to_string(kMaxImagePixels) +
                   " pixels or " + std::to_string(kMaxImageSide) + " pixels a side";
        case Kind::InputTooLarge:
            return "image data too large: more than " + std::to_string(kMaxEncodedImageBytes) + " bytes";
        case Kind::Undecodable: return "invalid image data: " + detail_;
        case Kind::UnsupportedFormat: return "unsupported image format: use PNG, JPEG, GIF, BMP or ICO";
        case Kind::Unreadable:
            return "cannot read the image file " + detail_ + ": it does not exist, cannot be read or is no image of " +
                   "at most " + std::to_string(kMaxEncodedImageBytes) + " bytes within the size limits";
        case Kind::PageImagesFull:
            return "too many images: at most " + std::to_string(kMaxPageImages) + " at once; close some first";
        case Kind::PagePixelsFull:
            return "the images would take too much memory: " + detail_ + " more pixels, at most " +
                   std::to_string(kMaxPageImagePixels) + " pixels in all at once; close some first";
    }
    return detail_;
}

ImageResult<Image> image_from_rgba(std::vector<std::uint8_t> rgba, std::int64_t width, std::int64_t height) {
    if (!within_limits(width, height)) return Failure{ImageError(Kind::BadSize, size_text(width, height))};
    const std::uint64_t expected = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 4;
    if (rgba.size() != expected)
        return Failure{ImageError(Kind::SizeMismatch, std::to_string(rgba.size()) + " bytes given, " +
                                                          size_text(width, height) + " needs " +
                                                          std::to_string(expected))};
    return Image{static_cast<int>(width), static_cast<int>(height), std::move(rgba)};
}

ImageResult<Image> decode_image(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > kMaxEncodedImageBytes) return Failure{ImageError(Kind::InputTooLarge, "")};
    if (bytes.empty()) return Failure{ImageError(Kind::Undecodable, "no bytes")};
    const char* format = loader_for(bytes);
    if (!format) {
        // Whatever gdk-pixbuf knows of the rest (SVG, TIFF, ...) stays unread.
        gboolean uncertain = FALSE;
        g_autofree gchar* type = g_content_type_guess(nullptr, bytes.data(), std::min<std::size_t>(bytes.size(), 4096), &uncertain);
        const bool image = type && g_str_has_prefix(type, "image/");
        return Failure{image ? ImageError(Kind::UnsupportedFormat, "")
                             : ImageError(Kind::Undecodable, "not an image of a known format")};
    }
    if (names_data_beyond_its_end(bytes))
        return Failure{ImageError(Kind::Undecodable, "the header names data beyond the end of the file")};
    if (std::string_view(format) == "png" && !png_reaches_its_end(bytes))
        return Failure{ImageError(Kind::Undecodable, "the data ends before the end of the image")};
    GError* type_error = nullptr;
    auto loader = adopt(gdk_pixbuf_loader_new_with_type(format, &type_error));
    if (!loader) {
        GErrorPtr owned(type_error);
        return Failure{ImageError(Kind::UnsupportedFormat, "")};
    }
    SizeGuard guard;
    g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &guard);
    g_signal_connect(loader.get(), "area-prepared", G_CALLBACK(on_area_prepared), &guard);
    g_signal_connect(loader.get(), "area-updated", G_CALLBACK(on_area_updated), &guard);
    GError* raw_error = nullptr;
    // Fed in pieces so that a refused header stops the work early.
    constexpr std::size_t kChunk = 64 * 1024;
    bool written = true;
    for (std::size_t at = 0; at < bytes.size() && written && !guard.refused; at += kChunk) {
        const std::size_t n = std::min(kChunk, bytes.size() - at);
        written = gdk_pixbuf_loader_write(loader.get(), bytes.data() + at, n, &raw_error) != FALSE;
    }
    GErrorPtr write_error(raw_error);
    raw_error = nullptr;
    // Closing is needed in every case (the loader complains when disposed
    // open); its error says whether the image was complete.
    const bool closed = gdk_pixbuf_loader_close(loader.get(), written ? &raw_error : nullptr) != FALSE;
    GErrorPtr close_error(raw_error);
    g_signal_handlers_disconnect_by_data(loader.get(), &guard);
    if (guard.refused) return Failure{ImageError(Kind::TooLarge, size_text(guard.width, guard.height))};
    if (!written || !closed) {
        const GError* e = write_error ? write_error.get() : close_error.get();
        return Failure{ImageError(Kind::Undecodable, e ? e->message : "the image is incomplete")};
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());  // owned by the loader
    if (!pixbuf) return Failure{ImageError(Kind::Undecodable, "no image in the data")};
    // Loaders that decode in one step at the end report nothing in between.
    if (guard.updated && guard.rows_done < guard.rows.size())
        return Failure{ImageError(Kind::Undecodable, "the data ends after " + std::to_string(guard.rows_done) +
                                                         " of " + std::to_string(guard.rows.size()) + " rows")};
    return from_pixbuf(pixbuf);
}

ImageResult<Image> read_image_file(const std::string& path) {
    auto failed = [&] { return Failure{ImageError(Kind::Unreadable, path)}; };
    if (path.empty() || path.find('\0') != std::string::npos) return failed();
    // Non-blocking, so that opening a FIFO does not wait for a writer.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return failed();
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    struct stat st {};
    if (fstat(fd, &st) != 0) return failed();
    if (!S_ISREG(st.st_mode)) return failed();
    if (static_cast<std::uint64_t>(st.st_size) > kMaxEncodedImageBytes) return failed();
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buffer[64 * 1024];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed();
        if (n == 0) break;
        // The file may grow while it is read.
        if (bytes.size() + static_cast<std::size_t>(n) > kMaxEncodedImageBytes) return failed();
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    auto image = decode_image(bytes);
    if (!image) return failed();
    return image;
}

GObjectPtr<GdkPixbuf> image_pixbuf(const Image& image) {
    auto pixbuf = adopt(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height));
    if (!pixbuf) return pixbuf;
    const auto row = static_cast<std::size_t>(image.width) * 4;
    const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
    guint8* pixels = gdk_pixbuf_get_pixels(pixbuf.get());
    for (int y = 0; y < image.height; ++y)
        std::memcpy(pixels + static_cast<std::ptrdiff_t>(stride) * y,
                    image.rgba.data() + row * static_cast<std::size_t>(y), row);
    return pixbuf;
}

}  // namespace telvar::shell
