#include "desktop/window_state.hpp"

#include <algorithm>
#include <climits>
#include <limits>

#include "bridge/numbers.hpp"
#include "desktop/command_line.hpp"
#include "shell/app.hpp"
#include "shell/exit_triggers.hpp"
#include "shell/main_thread.hpp"

namespace telvar::desktop {
namespace {

using namespace state_flags;
using nlohmann::json;

// Values of the file may be anything the file says: kept within what a
// window can take.
int to_logical(std::int64_t physical, int scale, bridge::IntRange range) {
    return bridge::clamped_int(physical / std::max(1, scale), range);
}

// Steps 1-3 of updating an entry: what the live window says, for the flags.
void update_from_live(SavedWindowState& entry, const shell::WindowSnapshot& live, std::uint32_t flags) {
    bool maximized = false;
    bool minimized = false;
    if (flags & (kSize | kPosition | kMaximized)) maximized = live.maximized;
    if (flags & (kSize | kPosition)) minimized = live.minimized;
    if (flags & kMaximized) entry.maximized = maximized;
    if (flags & kFullscreen) entry.fullscreen = live.fullscreen;
    if (flags & kDecorations) entry.decorated = live.decorated;
    if (flags & kVisible) entry.visible = live.visible;
    // A maximised or minimised window's geometry is not the one to come
    // back to.
    if ((flags & kSize) && !maximized && !minimized && live.inner_size.width > 0 && live.inner_size.height > 0) {
        entry.width = static_cast<std::uint32_t>(live.inner_size.width);
        entry.height = static_cast<std::uint32_t>(live.inner_size.height);
    }
    // Where the window system tells no positions (Wayland), the ones saved
    // before stay.
    if ((flags & kPosition) && !maximized && !minimized && live.position_known) {
        entry.x = live.outer_position.x;
        entry.y = live.outer_position.y;
    }
}

SavedWindowState record_of(const shell::WindowSnapshot& live, std::uint32_t flags) {
    SavedWindowState s;
    if (flags & kSize) {
        s.width = static_cast<std::uint32_t>(std::max(0, live.inner_size.width));
        s.height = static_cast<std::uint32_t>(std::max(0, live.inner_size.height));
    }
    if ((flags & kPosition) && live.position_known) {
        s.x = live.outer_position.x;
        s.y = live.outer_position.y;
    }
    if (flags & kMaximized) s.maximized = live.maximized;
    if (flags & kVisible) s.visible = live.visible;
    if (flags & kDecorations) s.decorated = live.decorated;
    if (flags & kFullscreen) s.fullscreen = live.fullscreen;
    return s;
}

// Whether the event reports what a restore asked for (under the cache
// mutex). Each expectation is used up by the first event of its kind: one
// that differs means the window went elsewhere, and from then on its
// events are the user's.
bool is_restore_echo(WindowStateStore& store, const std::string& label, const shell::WindowEvent& event,
                     bool maximized) {
    using Kind = shell::WindowEvent::Kind;
    auto it = store.echoes.find(label);
    if (it == store.echoes.end()) return false;
    RestoreEcho& echo = it->second;
    bool echoed = false;
    if (event.kind == Kind::Moved) {
        if (echo.maximize && maximized) {
            // The move to the monitor's corner; the restore's own move to
            // the normal position may have been folded into it.
            echoed = true;
            echo.maximize = false;
            echo.position.reset();
        } else if (echo.position) {
            echoed = echo.position->x == event.position.x && echo.position->y == event.position.y;
            echo.position.reset();
        }
    } else if (event.kind == Kind::Resized && echo.size) {
        echoed = echo.size->width == event.size.width && echo.size->height == event.size.height;
        echo.size.reset();
    }
    if (!echo.position && !echo.size && !echo.maximize) store.echoes.erase(it);
    return echoed;
}

void on_window_event(WindowStateStore& store, shell::Window& window, const shell::WindowEvent& event) {
    using Kind = shell::WindowEvent::Kind;
    if (event.kind == Kind::CloseRequested) {
        auto live = window.snapshot();
        if (!live) return;
        std::lock_guard lock(store.mutex);
        update_from_live(store.cache[window.label()], *live, kAll);
        return;
    }
    if (event.kind != Kind::Moved && event.kind != Kind::Resized && event.kind != Kind::StateChanged) return;
    // A restore in progress moves and resizes the window itself.
    if (!store.restoring.try_lock()) return;
    store.restoring.unlock();
    auto live = window.snapshot();
    if (!live || live->minimized) return;
    std::lock_guard lock(store.mutex);
    if (is_restore_echo(store, window.label(), event, live->maximized)) return;
    SavedWindowState& entry = store.cache[window.label()];
    auto& recent = store.recent_sizes[window.label()];
    if (event.kind == Kind::StateChanged) {
        // Maximised (or full screen) and the size recorded last is the one
        // it has now, which covers its monitor's work area: that size came
        // with the window system's configure for this state, ahead of it.
        const bool normal = !live->maximized && !live->fullscreen;
        const auto w = static_cast<std::uint32_t>(std::max(0, live->inner_size.width));
        const auto h = static_cast<std::uint32_t>(std::max(0, live->inner_size.height));
        const bool covers = live->monitor_work_area.width > 0 && live->inner_size.width >= live->monitor_work_area.width &&
                            live->inner_size.height >= live->monitor_work_area.height;
        if (!normal && covers && recent.width == w && recent.height == h && recent.before_width > 0 &&
            entry.width == w && entry.height == h) {
            entry.width = recent.before_width;
            entry.height = recent.before_height;
            recent = {};
        }
        return;
    }
    if (event.kind == Kind::Moved) {
        const std::int32_t x = event.position.x * live->scale;
        const std::int32_t y = event.position.y * live->scale;
        // Reported again where it already was: no move, and prev_x and
        // prev_y keep the place before the last real one.
        if (x == entry.x && y == entry.y) return;
        // Maximising moves the window to its monitor's corner; prev_x and
        // prev_y keep where it was before.
        entry.prev_x = entry.x;
        entry.prev_y = entry.y;
        entry.x = x;
        entry.y = y;
    } else if (!live->maximized && !live->fullscreen && event.size.width > 0 && event.size.height > 0) {
        recent.before_width = entry.width;
        recent.before_height = entry.height;
        entry.width = static_cast<std::uint32_t>(event.size.width * live->scale);
        entry.height = static_cast<std::uint32_t>(event.size.height * live->scale);
        recent.width = entry.width;
        recent.height = entry.height;
    }
}

// The flags argument: an integer within the six known bits.
Result<std::uint32_t, WindowStateError> flags_argument(const json& value) {
    if (value.is_number_unsigned()) return check_state_flags(value.get<std::uint64_t>());
    return Failure{WindowStateError::invalid_flags(value.dump())};
}

// Page commands arrive on the task pool; the windows and the cache are
// worked on from the GUI thread, which answers the call.
void on_gui(shell::PageCommand& call, std::function<void(shell::Responder)> work) {
    shell::Responder responder = call.responder;
    if (!shell::post_to_gui([work = std::move(work), responder] { work(responder); }))
        responder.reject("the program is ending");
}

}  // namespace

bool touches_monitor(std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height,
                     const shell::Rect& monitor) {
    auto inside = [&](std::int64_t px, std::int64_t py) {
        return px >= monitor.x && px < std::int64_t{monitor.x} + monitor.width && py >= monitor.y &&
               py < std::int64_t{monitor.y} + monitor.height;
    };
    return inside(x, y) || inside(x + width, y) || inside(x, y + height) || inside(x + width, y + height);
}

Placement fit_to_monitors(std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height,
                          const std::vector<shell::Rect>& monitors, const std::vector<shell::Rect>& work_areas) {
    auto within_int = [](std::int64_t v) {
        return static_cast<int>(std::clamp<std::int64_t>(v, 0, std::numeric_limits<int>::max()));
    };
    Placement placement{std::nullopt, {within_int(width), within_int(height)}};
    std::optional<std::size_t> landed;
    for (std::size_t i = 0; i < monitors.size() && !landed; ++i)
        if (touches_monitor(x, y, width, height, monitors[i])) landed = i;
    const std::size_t fit_on = landed.value_or(0);
    if (fit_on >= monitors.size()) return placement;
    // A monitor without a work area of its own is all work area.
    shell::Rect area = fit_on < work_areas.size() ? work_areas[fit_on] : monitors[fit_on];
    if (area.width <= 0 || area.height <= 0) area = monitors[fit_on];
    if (area.width > 0) placement.size.width = std::min(placement.size.width, area.width);
    if (area.height > 0) placement.size.height = std::min(placement.size.height, area.height);
    if (!landed) return placement;
    auto onto = [](std::int64_t v, int start, int extent, int size) {
        const std::int64_t last = std::int64_t{start} + std::max(0, extent - size);
        return static_cast<int>(std::clamp<std::int64_t>(v, start, std::max<std::int64_t>(start, last)));
    };
    placement.position = shell::Position{onto(x, area.x, area.width, placement.size.width),
                                         onto(y, area.y, area.height, placement.size.height)};
    return placement;
}

Status<WindowStateError> restore_window(WindowStateStore& store, const shell::Window& window, std::uint32_t flags) {
    std::lock_guard guard(store.restoring);
    std::lock_guard lock(store.mutex);
    auto live = window.snapshot();
    if (!live) return Failure{WindowStateError::window_not_found(window.label())};
    bool show = true;
    bool first = false;
    RestoreEcho echo;
    auto it = store.cache.find(window.label());
    if (it != store.cache.end() && !it->second.is_default()) {
        const SavedWindowState& s = it->second;
        if (flags & kDecorations) window.set_decorations(s.decorated);
        // A maximised window comes back to its normal place first.
        const std::int64_t x = s.maximized ? s.prev_x : s.x;
        const std::int64_t y = s.maximized ? s.prev_y : s.y;
        // Fitted to the monitors connected now: a saved size larger than
        // today's monitor would put the window partly off every screen.
        const Placement fitted = fit_to_monitors(x, y, s.width, s.height, shell::connected_monitors(),
                                                 shell::monitor_work_areas());
        // Off every monitor now: the window system places it.
        if ((flags & kPosition) && fitted.position) {
            const shell::Position to{to_logical(fitted.position->x, live->scale, bridge::kCoordinateRange),
                                     to_logical(fitted.position->y, live->scale, bridge::kCoordinateRange)};
            window.set_position(to);
            echo.position = to;
        }
        if (flags & kSize) {
            const shell::Size to{to_logical(fitted.size.width, live->scale, bridge::kSizeRange),
                                 to_logical(fitted.size.height, live->scale, bridge::kSizeRange)};
            window.set_size(to);
            echo.size = to;
        }
        if ((flags & kMaximized) && s.maximized) {
            window.maximize();
            echo.maximize = true;
        }
        if (flags & kFullscreen) window.set_fullscreen(s.fullscreen);
        show = s.visible;
    } else {
        first = true;
    }
    if ((flags & kVisible) && show) {
        window.show();
        window.set_focus();
    }
    // The window may have gone while it was worked on.
    auto now = window.snapshot();
    if (!now) return Failure{WindowStateError::window_not_found(window.label())};
    // Recorded as the window is shown, not as it was before.
    if (first) store.cache[window.label()] = record_of(*now, flags);
    if (echo.position || echo.size || echo.maximize)
        store.echoes[window.label()] = echo;
    else
        store.echoes.erase(window.label());
    return Ok{};
}

Status<WindowStateError> save_window_state(WindowStateStore& store, const shell::AppHandle& app, std::uint32_t flags) {
    std::lock_guard lock(store.mutex);
    for (auto& [label, entry] : store.cache) {
        auto window = app.get_window(label);
        // Windows that are gone keep their last values.
        auto live = window ? window->snapshot() : std::nullopt;
        if (live) update_from_live(entry, *live, flags);
    }
    return store_window_state(store.path, store.cache);
}

shell::Facility window_state_facility() {
    shell::Facility f(std::string{kWindowStateFacility});
    auto store = std::make_shared<WindowStateStore>();
    f.init = [store](shell::AppHandle& app, const nlohmann::json&) -> Status<> {
        store->path = window_state_path(app.context().identifier);
        // No file, or one that is not usable: start from nothing.
        auto loaded = load_window_state(store->path);
        std::lock_guard lock(store->mutex);
        store->cache = loaded ? std::move(loaded.value()) : WindowStateMap{};
        return Ok{};
    };
    f.on_window_created = [store](shell::AppHandle&, shell::Window& window) {
        // A restore that fails leaves the window as the shell made it.
        // A start into the tray keeps the window hidden whatever was saved.
        (void)restore_window(*store, window, started_hidden() ? kAll & ~kVisible : kAll);
        std::lock_guard lock(store->mutex);
        store->cache.try_emplace(window.label());
    };
    f.on_window_event = [store](shell::AppHandle&, shell::Window& window, shell::WindowEvent& event) {
        on_window_event(*store, window, event);
    };
    f.on_exit = [store](shell::AppHandle& app) {
        // Without the display the window system cannot say where a window
        // is; the last position its moves reported stays.
        const std::uint32_t flags = shell::display_connection_lost() ? kAll & ~kPosition : kAll;
        (void)save_window_state(*store, app, flags);
    };

    f.commands["save_window_state"] = shell::CommandDef{
        {{"flags", bridge::ArgType::Integer}}, true, [store](shell::AppHandle& app, shell::PageCommand& call) {
            auto flags = flags_argument(call.args["flags"]);
            if (!flags) return call.responder.reject(flags.error().message());
            on_gui(call, [store, app, flags = flags.value()](shell::Responder responder) {
                auto saved = save_window_state(*store, app, flags);
                if (saved)
                    responder.resolve(nullptr);
                else
                    responder.reject(saved.error().message());
            });
        }};
    f.commands["restore_state"] = shell::CommandDef{
        {{"label", bridge::ArgType::String}, {"flags", bridge::ArgType::Integer}}, true,
        [store](shell::AppHandle& app, shell::PageCommand& call) {
            auto flags = flags_argument(call.args["flags"]);
            if (!flags) return call.responder.reject(flags.error().message());
            on_gui(call, [store, app, label = call.args["label"].get<std::string>(),
                          flags = flags.value()](shell::Responder responder) {
                auto window = app.get_window(label);
                if (!window) return responder.reject(WindowStateError::window_not_found(label).message());
                auto restored = restore_window(*store, *window, flags);
                if (restored)
                    responder.resolve(nullptr);
                else
                    responder.reject(restored.error().message());
            });
        }};
    f.commands["filename"] = shell::CommandDef{{}, true, [](shell::AppHandle&, shell::PageCommand& call) {
                                                   call.responder.resolve(std::string(kWindowStateFileName));
                                               }};
    return f;
}

}  // namespace telvar::desktop
