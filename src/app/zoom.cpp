#include "app/zoom.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>

#include "app/main_window.hpp"
#include "app/shortcuts.hpp"
#include "desktop/config_store.hpp"
#include "shell/app.hpp"

namespace telvar::app {
namespace {

constexpr std::array<double, 13> kSteps = {0.5, 0.67, 0.75, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0};
// Levels closer than this count as the same step (stored levels are
// decimals read back from text).
constexpr double kSameLevel = 0.001;

// The level to save, shared by the GUI thread and the task that writes it:
// each write takes the newest level, so writes that finish out of order
// still leave the last one in the file.
struct ZoomStore {
    std::mutex mutex;
    double level = 1.0;
    std::string path;
};

struct ZoomSite {
    std::weak_ptr<shell::Core> core;
    std::shared_ptr<ZoomStore> store;
};

void apply(ZoomSite& site, WebKitWebView* view, ZoomChange change) {
    const double level = next_zoom_level(webkit_web_view_get_zoom_level(view), change);
    if (std::abs(level - webkit_web_view_get_zoom_level(view)) < kSameLevel) return;
    webkit_web_view_set_zoom_level(view, level);
    auto core = site.core.lock();
    if (!core) return;
    {
        std::lock_guard lock(site.store->mutex);
        site.store->level = level;
    }
    shell::AppHandle(core).spawn([store = site.store] {
        std::lock_guard lock(store->mutex);
        // A level that cannot be saved is only not kept for the next start.
        (void)desktop::store_config(store->path, nlohmann::json{{"level", store->level}});
    });
}

gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* site = static_cast<ZoomSite*>(data);
    auto change = zoom_change_for_key(shortcut_keyval(event), event->state);
    if (!change) return FALSE;
    auto core = site->core.lock();
    if (!core) return FALSE;
    auto window = shell::AppHandle(core).get_window(kMainWindowLabel);
    if (!window || window->web_view() == nullptr) return FALSE;
    apply(*site, window->web_view(), *change);
    return TRUE;
}

gboolean on_scroll(GtkWidget* widget, GdkEventScroll* event, gpointer data) {
    if (significant_modifiers(event->state) != GDK_CONTROL_MASK) return FALSE;
    std::optional<ZoomChange> change;
    if (event->direction == GDK_SCROLL_UP) change = ZoomChange::In;
    if (event->direction == GDK_SCROLL_DOWN) change = ZoomChange::Out;
    if (event->direction == GDK_SCROLL_SMOOTH && event->delta_y != 0)
        change = event->delta_y < 0 ? ZoomChange::In : ZoomChange::Out;
    // Ctrl with a sideways scroll is still ours: the page must not scroll
    // while the user holds Ctrl to zoom.
    if (change) apply(*static_cast<ZoomSite*>(data), WEBKIT_WEB_VIEW(widget), *change);
    return TRUE;
}

}  // namespace

double next_zoom_level(double current, ZoomChange change) {
    if (change == ZoomChange::Reset || !std::isfinite(current)) return 1.0;
    if (change == ZoomChange::In) {
        for (double step : kSteps)
            if (step > current + kSameLevel) return step;
        return kSteps.back();
    }
    for (auto it = kSteps.rbegin(); it != kSteps.rend(); ++it)
        if (*it < current - kSameLevel) return *it;
    return kSteps.front();
}

double stored_zoom_level(const nlohmann::json& file) {
    if (!file.is_object()) return 1.0;
    auto it = file.find("level");
    if (it == file.end() || !it->is_number()) return 1.0;
    const double level = it->get<double>();
    if (!std::isfinite(level)) return 1.0;
    return std::clamp(level, kMinZoom, kMaxZoom);
}

std::optional<ZoomChange> zoom_change_for_key(std::uint32_t keyval, std::uint32_t state) {
    const std::uint32_t mods = significant_modifiers(state);
    if ((mods & ~static_cast<std::uint32_t>(GDK_SHIFT_MASK)) != GDK_CONTROL_MASK) return std::nullopt;
    switch (keyval) {
        case GDK_KEY_plus:
        case GDK_KEY_equal:
        case GDK_KEY_KP_Add:
            return ZoomChange::In;
        case GDK_KEY_minus:
        case GDK_KEY_underscore:
        case GDK_KEY_KP_Subtract:
            return ZoomChange::Out;
        case GDK_KEY_0:
        case GDK_KEY_KP_0:
        case GDK_KEY_KP_Insert:
            return ZoomChange::Reset;
        default:
            return std::nullopt;
    }
}

shell::Facility zoom_facility() {
    shell::Facility f("zoom");
    f.on_window_created = [](shell::AppHandle& app, shell::Window& window) {
        if (window.label() != kMainWindowLabel) return;
        GtkWindow* gtk = window.gtk_window();
        WebKitWebView* view = window.web_view();
        if (gtk == nullptr || view == nullptr) return;
        auto store = std::make_shared<ZoomStore>();
        store->path = desktop::config_file_path(app.context().identifier, kZoomFileName);
        // An unreadable or damaged file starts at 100 %; the next change
        // replaces it.
        auto file = desktop::load_config_object(store->path);
        store->level = file ? stored_zoom_level(file.value()) : 1.0;
        webkit_web_view_set_zoom_level(view, store->level);
        auto destroy = [](gpointer data, GClosure*) { delete static_cast<ZoomSite*>(data); };
        g_signal_connect_data(gtk, "key-press-event", G_CALLBACK(on_key_press), new ZoomSite{app.core(), store},
                              destroy, GConnectFlags(0));
        g_signal_connect_data(view, "scroll-event", G_CALLBACK(on_scroll), new ZoomSite{app.core(), store}, destroy,
                              GConnectFlags(0));
    };
    return f;
}

}  // namespace telvar::app
