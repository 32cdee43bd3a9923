// The window-state file: what is remembered of each window, keyed by window
// label, how it is written and how strictly it is read back. No GTK here:
// the facility that applies the records to live windows sits on the shell.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace telvar::desktop {

// Which aspects of a window a save or a restore covers.
namespace state_flags {
inline constexpr std::uint32_t kSize = 1;
inline constexpr std::uint32_t kPosition = 2;
inline constexpr std::uint32_t kMaximized = 4;
inline constexpr std::uint32_t kVisible = 8;
inline constexpr std::uint32_t kDecorations = 16;
inline constexpr std::uint32_t kFullscreen = 32;
inline constexpr std::uint32_t kAll = 63;
}  // namespace state_flags

inline constexpr std::string_view kWindowStateFileName = ".window-state.json";

// One window's record. Sizes are the inner (content) size, positions the
// outer (frame) position, all in physical pixels.
struct SavedWindowState {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t prev_x = 0;  // `x` before the latest move
    std::int32_t prev_y = 0;
    bool maximized = false;
    bool visible = true;
    bool decorated = true;
    bool fullscreen = false;

    bool operator==(const SavedWindowState&) const = default;
    // The default record stands for "nothing stored".
    bool is_default() const { return *this == SavedWindowState{}; }
};

using WindowStateMap = std::map<std::string, SavedWindowState, std::less<>>;

// The window-state errors; `message()` makes every text that reaches a page.
class WindowStateError {
public:
    enum class Kind {
        InvalidFlags,    // flag bits outside the six known ones
        WindowNotFound,  // no window with the label
        Io,              // a file operation failed: its message
        Format,          // the file's content was rejected: why
        Window,          // a window operation failed: its message
    };
    // `flags` is the number as the caller gave it.
    static WindowStateError invalid_flags(std::string flags) {
        return WindowStateError(Kind::InvalidFlags, std::move(flags));
    }
    static WindowStateError window_not_found(std::string label) {
        return WindowStateError(Kind::WindowNotFound, std::move(label));
    }
    static WindowStateError io(std::string message) { return WindowStateError(Kind::Io, std::move(message)); }
    static WindowStateError format(std::string message) { return WindowStateError(Kind::Format, std::move(message)); }
    static WindowStateError window(std::string message) { return WindowStateError(Kind::Window, std::move(message)); }

    Kind kind() const { return kind_; }
    std::string message() const;

private:
    WindowStateError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

// The flags as given, or InvalidFlags when a bit outside the six is set.
Result<std::uint32_t, WindowStateError> check_state_flags(std::uint64_t flags);

// Reads the file's text. Every window object needs all ten fields, each
// once, of the right JSON type and in range (integers only); other members
// are ignored. Any fault rejects the whole text, as does a window label
// that appears twice.
Result<WindowStateMap, WindowStateError> parse_window_state(std::string_view text);

// The text of the file: two spaces per level, fields in record order.
std::string serialize_window_state(const WindowStateMap& states);

// <XDG configuration directory>/<identifier>/.window-state.json, after the
// XDG Base Directory standard (XDG_CONFIG_HOME, else $HOME/.config).
std::string window_state_path(std::string_view identifier);

// Reads and parses the file; any failure (missing, unreadable, rejected)
// is an error the caller may ignore.
Result<WindowStateMap, WindowStateError> load_window_state(const std::string& path);

// Creates the directory (and its parents) when missing, then replaces the
// file as a whole: the text goes to a temporary file beside it, is synced
// and renamed over the old one, so that an interrupted save leaves either
// the previous file or the new one, never a part of either.
Status<WindowStateError> store_window_state(const std::string& path, const WindowStateMap& states);

}  // namespace telvar::desktop
