#include "shell/tray/tray_indicator.hpp"

#include <dlfcn.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace telvar::shell {

// The few entry points used, declared here rather than taken from the
// library's headers: the program has no build or link dependency on it.
// Enum parameters are passed as int, which is how C passes them.
using AppIndicatorNewFn = GObject* (*)(const gchar* id, const gchar* icon_name, int category);
using AppIndicatorSetStatusFn = void (*)(GObject* self, int status);
using AppIndicatorSetMenuFn = void (*)(GObject* self, GtkMenu* menu);
using AppIndicatorSetIconFullFn = void (*)(GObject* self, const gchar* icon_name,
                                           const gchar* icon_desc);

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

struct AppIndicatorApi {
    std::string library;
    AppIndicatorNewFn create = nullptr;
    AppIndicatorSetStatusFn set_status = nullptr;
    AppIndicatorSetMenuFn set_menu = nullptr;
    AppIndicatorSetIconFullFn set_icon_full = nullptr;
};

namespace {

template <class Fn>
bool resolve(void* handle, const char* symbol, Fn& out) {
    void* address = dlsym(handle, symbol);
    if (address == nullptr) return false;
    out = reinterpret_cast<Fn>(address);
    return true;
}

Result<AppIndicatorApi> load_app_indicator(std::span<const char* const> libraries) {
    std::string tried;
    for (const char* name : libraries) {
        // A loaded library is never closed again: it registers GObject
        // types, which cannot be unloaded.
        void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* error = dlerror();
            tried += "\n";
            tried += error != nullptr ? error : std::string(name) + ": cannot be loaded";
            continue;
        }
        AppIndicatorApi api;
        api.library = name;
        if (resolve(handle, "app_indicator_new", api.create) &&
            resolve(handle, "app_indicator_set_status", api.set_status) &&
            resolve(handle, "app_indicator_set_menu", api.set_menu) &&
            resolve(handle, "app_indicator_set_icon_full", api.set_icon_full)) {
            return api;
        }
        const char* error = dlerror();
        tried += "\n";
        tried += error != nullptr ? error : std::string(name) + ": missing app_indicator functions";
    }
    return Failure{std::string(kTrayLibraryLoadFailure) + "; tried:" + tried};
}

// Read at each call (not cached as g_get_tmp_dir does) so the directory
// follows the environment the caller set.
std::string temporary_directory() {
    const char* tmp = g_getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : g_get_tmp_dir();
}

Result<std::string> tray_icon_directory() {
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    // The runtime directory is private to the user; the temporary one is
    // shared, so there the name carries the user id.
    const std::string dir = runtime != nullptr && *runtime != '\0'
                                ? std::string(runtime) + "/telvar-tray"
                                : temporary_directory() + "/telvar-tray-" + std::to_string(geteuid());
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
        return Failure{"cannot create the tray icon directory " + dir + ": " + g_strerror(errno)};
    }
    // Someone else may have created the name first (in a shared directory):
    // only a real directory of ours that nobody else can write to is used.
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return Failure{"the tray icon directory " + dir +
                       " is not a private directory of this user"};
    }
    return dir;
}

std::string file_name_part(std::string_view id) {
    std::string out;
    for (char c : id) {
        const bool plain = g_ascii_isalnum(c) || c == '-' || c == '_' || c == '.';
        out += plain ? c : '_';
    }
    return out;
}

std::atomic<unsigned> tray_counter{0};

}  // namespace

std::string next_tray_id() {
    return std::to_string(getpid()) + "-" + std::to_string(++tray_counter);
}

Result<std::string> write_tray_icon_png(std::string_view id, const std::uint8_t* rgba32x32) {
    auto dir = tray_icon_directory();
    if (!dir.ok()) return Failure{dir.error()};
    const std::string path =
        dir.value() + "/tray-" + std::to_string(getpid()) + "-" + file_name_part(id) + ".png";

    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba32x32, GDK_COLORSPACE_RGB, TRUE, 8,
                                                 kTrayIconSize, kTrayIconSize, kTrayIconSize * 4,
                                                 nullptr, nullptr);
    gchar* png = nullptr;
    gsize png_size = 0;
    GError* error = nullptr;
    const gboolean encoded = gdk_pixbuf_save_to_buffer(pixbuf, &png, &png_size, "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (encoded == FALSE) {
        std::string message = "cannot encode the tray icon: " + std::string(error->message);
        g_error_free(error);
        return Failure{std::move(message)};
    }
    // Written to a temporary name and renamed: an existing file or link of
    // that name is replaced, never written through.
    const gboolean written =
        g_file_set_contents(path.c_str(), png, static_cast<gssize>(png_size), &error);
    g_free(png);
    if (written == FALSE) {
        std::string message = "cannot write the tray icon " + path + ": " + error->message;
        g_error_free(error);
        return Failure{std::move(message)};
    }
    return path;
}

Result<std::unique_ptr<TrayIndicator>> TrayIndicator::create(std::string_view id,
                                                             const std::uint8_t* rgba32x32,
                                                             GtkMenu* menu,
                                                             std::span<const char* const> libraries) {
    auto api = load_app_indicator(libraries);
    if (!api.ok()) return Failure{api.error()};
    auto icon = write_tray_icon_png(id, rgba32x32);
    if (!icon.ok()) return Failure{icon.error()};

    // The library fetches the shared session connection asynchronously and
    // can meet the watcher before the connection has arrived, then creates
    // its watcher proxy on no connection and never registers. With the
    // connection made here first, it is there when the library asks.
    // Without a session bus the library shows an XEmbed icon instead.
    std::unique_ptr<TrayIndicator> tray(new TrayIndicator());
    tray->session_bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    tray->id_ = std::string(id);
    tray->icon_path_ = icon.value();
    tray->library_ = api.value().library;
    const AppIndicatorApi& fn = api.value();
    tray->indicator_ = fn.create(tray->id_.c_str(), tray->icon_path_.c_str(), kCategoryApplicationStatus);
    if (tray->indicator_ == nullptr) {
        return Failure{"the app-indicator library could not create the indicator " + tray->id_};
    }
    tray->api_ = std::make_shared<AppIndicatorApi>(fn);
    tray->menu_ = GTK_MENU(g_object_ref(menu));
    tray->apply_later();
    // Under load the library now and then builds its watcher proxy before
    // its bus connection has arrived and then never registers. Where a
    // watcher runs, look for the item a little later and publish it again
    // when it is missing.
    tray->check_source_ = g_timeout_add_seconds(2, &TrayIndicator::check_registered, tray.get());
    return tray;
}

void TrayIndicator::apply_later() {
    // Icon, menu and status go in only after the library's own bus request
    // has completed: its completion is queued at default priority, and a
    // low-priority idle runs after it.
    struct Apply {
        std::shared_ptr<AppIndicatorApi> fn;
        GObject* indicator;
        GtkMenu* menu;
        std::string icon_path;
    };
    auto* apply = new Apply{api_, G_OBJECT(g_object_ref(indicator_)), GTK_MENU(g_object_ref(menu_)), icon_path_};
    g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer data) -> gboolean {
            auto* a = static_cast<Apply*>(data);
            a->fn->set_icon_full(a->indicator, a->icon_path.c_str(), "");
            a->fn->set_menu(a->indicator, a->menu);
            a->fn->set_status(a->indicator, kStatusActive);
            return G_SOURCE_REMOVE;
        },
        apply,
        [](gpointer data) {
            auto* a = static_cast<Apply*>(data);
            g_object_unref(a->indicator);
            g_object_unref(a->menu);
            delete a;
        });
}

gboolean TrayIndicator::check_registered(gpointer self) {
    auto* me = static_cast<TrayIndicator*>(self);
    me->check_source_ = 0;
    if (me->session_bus_ == nullptr) return G_SOURCE_REMOVE;
    g_dbus_connection_call(
        me->session_bus_, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, me->cancellable_,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (reply == nullptr) {
                // No watcher (the library falls back to an XEmbed icon and
                // registers by itself when one appears), or we are gone.
                g_error_free(error);
                return;
            }
            auto* tray = static_cast<TrayIndicator*>(data);
            const char* own = g_dbus_connection_get_unique_name(tray->session_bus_);
            bool registered = false;
            GVariant* items = nullptr;
            g_variant_get(reply, "(v)", &items);
            if (items != nullptr && g_variant_is_of_type(items, G_VARIANT_TYPE("as"))) {
                GVariantIter it;
                const char* entry = nullptr;
                g_variant_iter_init(&it, items);
                while (g_variant_iter_next(&it, "&s", &entry))
                    if (own != nullptr && g_str_has_prefix(entry, own)) registered = true;
            }
            if (items != nullptr) g_variant_unref(items);
            g_variant_unref(reply);
            if (registered || tray->republished_ >= 3) return;
            ++tray->republished_;
            // Disposing withdraws the old item's objects from the bus, so
            // the new one can take the same path.
            g_object_run_dispose(tray->indicator_);
            g_object_unref(tray->indicator_);
            tray->indicator_ = tray->api_->create(tray->id_.c_str(), tray->icon_path_.c_str(), kCategoryApplicationStatus);
            if (tray->indicator_ == nullptr) return;
            tray->apply_later();
            tray->check_source_ = g_timeout_add_seconds(2, &TrayIndicator::check_registered, tray);
        },
        me);
    return G_SOURCE_REMOVE;
}

TrayIndicator::~TrayIndicator() {
    if (check_source_ != 0) g_source_remove(check_source_);
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
    if (menu_ != nullptr) g_object_unref(menu_);
    if (indicator_ != nullptr) g_object_unref(indicator_);
    if (session_bus_ != nullptr) g_object_unref(session_bus_);
    if (!icon_path_.empty()) g_remove(icon_path_.c_str());
}

}  // namespace telvar::shell
