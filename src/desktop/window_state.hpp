// The window-state facility: loads the window-state file when the program
// starts, puts every window back as it was when the window is created,
// follows its moves and resizes, and writes the file at exit and when a
// page asks (`plugin:window-state|save_window_state`).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "desktop/window_state_file.hpp"
#include "shell/facility.hpp"

namespace telvar::desktop {

inline constexpr std::string_view kWindowStateFacility = "window-state";

// The cache shared by the facility's hooks and commands for the whole run.
// Lock order: `restoring` before `mutex`. Window events only try the
// restoring guard, so moves and resizes made by a restore are not recorded
// while it runs.
//
// A restore's own moves and resizes reach the window's event handlers only
// after the restore has returned (the window system answers later). What
// the restore asked for is kept per window until the event that reports it
// arrives; that event is the restore's, not the user's, and is not recorded.
struct RestoreEcho {
    std::optional<shell::Position> position;  // logical pixels, as Moved reports
    std::optional<shell::Size> size;          // logical pixels, as Resized reports
    bool maximize = false;                    // the move to the monitor's corner
};

struct WindowStateStore {
    std::mutex restoring;
    std::mutex mutex;
    WindowStateMap cache;  // under `mutex`
    // Per window, the normal size recorded last and the one before it, under
    // `mutex`: where the window system reports the maximised size before it
    // reports the maximised state, the state puts the size from before back.
    struct RecentSizes {
        std::uint32_t width = 0, height = 0;
        std::uint32_t before_width = 0, before_height = 0;
    };
    std::map<std::string, RecentSizes> recent_sizes;
    std::map<std::string, RestoreEcho, std::less<>> echoes;  // under `mutex`
    std::string path;      // set once at initialisation
};

// Restores `window` with `flags` from the cache (GUI thread).
Status<WindowStateError> restore_window(WindowStateStore& store, const shell::Window& window, std::uint32_t flags);

// Updates every cached window that still exists from the live window with
// `flags`, then writes the file (GUI thread).
Status<WindowStateError> save_window_state(WindowStateStore& store, const shell::AppHandle& app, std::uint32_t flags);

// Whether the rectangle at (x, y) of `width` x `height` has a corner on
// `monitor`; each coordinate is tested against the half-open range of the
// monitor's extent.
bool touches_monitor(std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height,
                     const shell::Rect& monitor);

// Where a saved rectangle goes on today's monitors (physical pixels). It
// lands on the first monitor it touches; the size is cut to that monitor's
// work area and the position moved so the whole window lies inside it.
// When it touches none the position is left to the window system
// (nullopt) and the size is cut to the first monitor's work area.
struct Placement {
    std::optional<shell::Position> position;
    shell::Size size;
};
Placement fit_to_monitors(std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height,
                          const std::vector<shell::Rect>& monitors, const std::vector<shell::Rect>& work_areas);

// The facility with its default options: everything is saved at exit.
shell::Facility window_state_facility();

}  // namespace telvar::desktop
