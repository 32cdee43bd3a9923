#include "shell/tray/tray_indicator.hpp"

#include "shell/tray/icon_directory.hpp"
#include "shell/tray/indicator_context.hpp"

#include <dlfcn.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

namespace telvar::shell {

// The few entry points used, declared here rather than taken from the
// library's headers: the program has no build or link dependency on it.
// Enum parameters are passed as int, which is how C passes them.
using AppIndicatorNewFn = GObject* (*)(const gchar* id, const gchar* icon_name, int category);
using AppIndicatorSetStatusFn = void (*)(GObject* self, int status);
using AppIndicatorSetMenuFn = void (*)(GObject* self, GtkMenu* menu);
using AppIndicatorSetIconFullFn = void (*)(GObject* self, const gchar* icon_name,
                                           const gchar* icon_desc);
using AppIndicatorSetLabelFn = void (*)(GObject* self, const gchar* label, const gchar* guide);
using AppIndicatorSetTitleFn = void (*)(GObject* self, const gchar* title);

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusPassive = 0;
constexpr int kStatusActive = 1;

struct AppIndicatorApi {
    std::string library;
    AppIndicatorNewFn create = nullptr;
    AppIndicatorSetStatusFn set_status = nullptr;
    AppIndicatorSetMenuFn set_menu = nullptr;
    AppIndicatorSetIconFullFn set_icon_full = nullptr;
    // Optional: older builds of the library may lack them.
    AppIndicatorSetLabelFn set_label = nullptr;
    AppIndicatorSetTitleFn set_title = nullptr;
};

struct TrayIndicator::Shown {
    ~Shown() {
        if (menu != nullptr) g_object_unref(menu);
    }
    std::string icon_path;
    GtkMenu* menu = nullptr;  // one reference
    std::string label;
    std::string title;
    bool visible = true;
    bool applied = false;  // the first publication has run
    guint apply_source = 0;  // the pending first publication
    GObject* current = nullptr;  // the indicator in use; null once withdrawn

    void apply(const AppIndicatorApi& fn, GObject* indicator) const {
        fn.set_icon_full(indicator, icon_path.c_str(), "");
        fn.set_menu(indicator, menu);
        if (fn.set_label != nullptr && !label.empty()) fn.set_label(indicator, label.c_str(), "");
        if (fn.set_title != nullptr && !title.empty()) fn.set_title(indicator, title.c_str());
        fn.set_status(indicator, visible ? kStatusActive : kStatusPassive);
    }
};

// Clicks reported by the GDBus worker thread, handed to the GUI thread;
// the handler is dropped when the indicator goes, while a report may still
// be on its way.
struct TrayIndicator::ClickWatch {
    std::mutex mutex;
    std::function<void(const IndicatorClick&)> handler;
    std::string activation_token;  // the host's latest ProvideXdgActivationToken
    std::string path;  // the item's object path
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
            (void)resolve(handle, "app_indicator_set_label", api.set_label);
            (void)resolve(handle, "app_indicator_set_title", api.set_title);
            dlerror();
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

// The default directory (icon_directory.hpp), as a path.
Result<std::string> default_tray_icon_directory() {
    auto dir = tray_icon_directory();
    if (!dir.ok()) return Failure{dir.error()};
    return dir.value().path;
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

bool on_wayland() {
#ifdef GDK_WINDOWING_WAYLAND
    GdkDisplay* display = gdk_display_get_default();
    return display != nullptr && GDK_IS_WAYLAND_DISPLAY(display);
#else
    return false;
#endif
}

}  // namespace

std::string next_tray_id() {
    return std::to_string(getpid()) + "-" + std::to_string(++tray_counter);
}

Result<std::string> write_tray_icon_png(std::string_view id, const std::uint8_t* rgba32x32) {
    return write_tray_icon_png(id, rgba32x32, kTrayIconSize, kTrayIconSize, std::nullopt);
}

Result<std::string> checked_tray_icon_directory(const std::string& dir) {
    auto refused = [&](const std::string& why) {
        return Failure{"the tray icon directory " + dir + " " + why};
    };
    char* real = realpath(dir.c_str(), nullptr);
    if (real == nullptr) return refused(std::string("cannot be used: ") + g_strerror(errno));
    const std::string resolved = real;
    std::free(real);
    // Only places meant for such files; the icon is written by name, so a
    // page must not pick where in the user's files it lands.
    bool inside = false;
    const std::string temporary = temporary_directory();
    for (const char* base : {g_getenv("XDG_RUNTIME_DIR"), temporary.c_str()}) {
        if (base == nullptr || *base == '\0') continue;
        char* base_real = realpath(base, nullptr);
        if (base_real == nullptr) continue;
        const std::string prefix = std::string(base_real) + "/";
        std::free(base_real);
        if (resolved.rfind(prefix, 0) == 0) inside = true;
    }
    if (!inside) return refused("is not inside the runtime or the temporary directory");
    struct stat st {};
    if (lstat(resolved.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return refused("is not a directory");
    if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return refused("is not a private directory of this user");
    return resolved;
}

Result<std::string> write_tray_icon_png(std::string_view id, const std::uint8_t* rgba, int width, int height,
                                        const std::optional<std::string>& directory, unsigned serial) {
    auto dir = directory ? checked_tray_icon_directory(*directory) : default_tray_icon_directory();
    if (!dir.ok()) return Failure{dir.error()};
    // Appended piece by piece: GCC 12 at -O3 takes `"-" + std::string&&`
    // for an overlapping copy (a false -Wrestrict).
    std::string path = dir.value();
    path += "/tray-";
    path += std::to_string(getpid());
    path += '-';
    path += file_name_part(id);
    if (serial != 0) {
        path += '-';
        path += std::to_string(serial);
    }
    path += ".png";

    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba, GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4,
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
    return create_with(id, rgba32x32, kTrayIconSize, kTrayIconSize, menu, std::nullopt, libraries);
}

Result<std::unique_ptr<TrayIndicator>> TrayIndicator::create(std::string_view id, const std::uint8_t* rgba,
                                                             int width, int height, GtkMenu* menu,
                                                             const std::optional<std::string>& directory) {
    return create_with(id, rgba, width, height, menu, directory, kAppIndicatorLibraries);
}

Result<std::unique_ptr<TrayIndicator>> TrayIndicator::create_with(std::string_view id, const std::uint8_t* rgba,
                                                                  int width, int height, GtkMenu* menu,
                                                                  const std::optional<std::string>& directory,
                                                                  std::span<const char* const> libraries) {
    auto api = load_app_indicator(libraries);
    if (!api.ok()) return Failure{api.error()};
    auto icon = write_tray_icon_png(id, rgba, width, height, directory);
    if (!icon.ok()) return Failure{std::string(kTrayIconFileFailure) + ": " + icon.error()};
    bool fresh = false;  // in a directory made for this run (the default place only)
    if (!directory) {
        const auto default_dir = tray_icon_directory();
        fresh = default_dir.ok() && default_dir.value().fresh;
    }

    // The library fetches the shared session connection asynchronously and
    // can meet the watcher before the connection has arrived, then creates
    // its watcher proxy on no connection and never registers. With the
    // connection made here first, it is there when the library asks.
    // Without a session bus the library shows an XEmbed icon instead.
    std::unique_ptr<TrayIndicator> tray(new TrayIndicator());
    tray->session_bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    tray->id_ = std::string(id);
    tray->icon_path_ = icon.value();
    tray->fresh_directory_ = fresh;
    tray->library_ = api.value().library;
    tray->directory_ = directory;
    const AppIndicatorApi& fn = api.value();
    tray->api_ = std::make_shared<AppIndicatorApi>(fn);
    tray->shown_ = std::make_shared<Shown>();
    tray->shown_->icon_path = tray->icon_path_;
    tray->shown_->menu = GTK_MENU(g_object_ref(menu));
    tray->watch_host_calls();
    if (on_wayland() && tray->session_bus_ != nullptr) {
        // Without a StatusNotifierWatcher the library falls back to an
        // XEmbed status icon, which Wayland cannot show (GTK answers with
        // criticals): the item is published only while a watcher runs.
        tray->watcher_watch_ = g_bus_watch_name_on_connection(
            tray->session_bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
                static_cast<TrayIndicator*>(self)->publish();
            },
            [](GDBusConnection*, const gchar*, gpointer self) { static_cast<TrayIndicator*>(self)->withdraw(); },
            tray.get(), nullptr);
        return tray;
    }
    if (!tray->publish())
        return Failure{"the app-indicator library could not create the indicator " + tray->id_};
    return tray;
}

bool TrayIndicator::publish() {
    if (indicator_ != nullptr) return true;
    indicator_ = create_indicator();
    if (indicator_ == nullptr) return false;
    shown_->applied = false;
    shown_->current = indicator_;
    apply_later();
    // Under load the library now and then builds its watcher proxy before
    // its bus connection has arrived and then never registers. Where a
    // watcher runs, look for the item a little later and publish it again
    // when it is missing.
    if (check_source_ != 0) g_source_remove(check_source_);
    republished_ = 0;
    check_source_ = g_timeout_add_seconds(2, &TrayIndicator::check_registered, this);
    return true;
}

GObject* TrayIndicator::create_indicator() {
    // The library sends two requests at its creation, for the shared bus
    // connection and for the StatusNotifierWatcher's owner, and builds its
    // watcher proxy on its connection when the owner's answer comes: if
    // that answer comes first, the proxy is built on no connection (a GLib
    // critical) and the item never registers. So the owner's answer is held
    // back until the connection is in. The wait for the connection runs only
    // the indicators' own context, under which the library is made, so that
    // nothing else of the program runs inside it.
    constexpr std::chrono::milliseconds kConnectionBound{2000};
    WatcherLookupHold hold(session_bus_, kConnectionBound);
    GMainContext* context = indicator_context();
    g_main_context_push_thread_default(context);
    GObject* indicator = api_->create(id_.c_str(), icon_path_.c_str(), kCategoryApplicationStatus);
    g_main_context_pop_thread_default(context);
    if (indicator == nullptr) return nullptr;
    // The library holds a reference of its own until the connection is in
    // (or has failed): a toggle reference tells when only ours is left.
    bool connected = false;
    const GToggleNotify notify = [](gpointer data, GObject*, gboolean last) {
        if (last) *static_cast<bool*>(data) = true;
    };
    g_object_add_toggle_ref(indicator, notify, &connected);
    g_object_unref(indicator);
    // Bounded: with GLib's worker threads all busy the wait ends, and the
    // check two seconds later publishes the item again if it did not register.
    run_indicator_context_until([&connected] { return connected; }, kConnectionBound);
    hold.release();
    g_object_ref(indicator);
    g_object_remove_toggle_ref(indicator, notify, &connected);
    return indicator;
}

void TrayIndicator::withdraw() {
    if (check_source_ != 0) g_source_remove(check_source_);
    check_source_ = 0;
    shown_->current = nullptr;
    shown_->applied = false;
    if (indicator_ == nullptr) return;
    // Disposing takes the item's objects off the bus now.
    g_object_run_dispose(indicator_);
    g_object_unref(indicator_);
    indicator_ = nullptr;
}

void TrayIndicator::apply_later() {
    // Icon, menu and status go in only after the library's own bus request
    // has completed: its completion is queued at default priority, and a
    // low-priority idle runs after it. What is shown then is what the
    // setters have left by that time.
    struct Apply {
        std::shared_ptr<AppIndicatorApi> fn;
        GObject* indicator;
        std::shared_ptr<Shown> shown;
    };
    auto* apply = new Apply{api_, G_OBJECT(g_object_ref(indicator_)), shown_};
    cancel_apply();
    shown_->apply_source = g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer data) -> gboolean {
            auto* a = static_cast<Apply*>(data);
            a->shown->apply_source = 0;
            // An indicator published again or withdrawn meanwhile is left alone.
            if (a->shown->current != a->indicator) return G_SOURCE_REMOVE;
            a->shown->apply(*a->fn, a->indicator);
            a->shown->applied = true;
            return G_SOURCE_REMOVE;
        },
        apply,
        [](gpointer data) {
            auto* a = static_cast<Apply*>(data);
            g_object_unref(a->indicator);
            delete a;
        });
}

void TrayIndicator::cancel_apply() {
    // Its reference on the indicator goes with it.
    if (shown_ && shown_->apply_source != 0) g_source_remove(std::exchange(shown_->apply_source, 0));
}

// The indicator's one reference is ours, so letting it go finalises it
// there and then, which withdraws the item from the bus. (Disposing it
// first, to withdraw it sooner, releases its menu twice: the library's
// dispose runs again at finalisation.)
void TrayIndicator::release_indicator() {
    cancel_apply();
    if (shown_) shown_->current = nullptr;
    if (indicator_ != nullptr) g_object_unref(std::exchange(indicator_, nullptr));
}

Status<> TrayIndicator::set_icon(const std::uint8_t* rgba, int width, int height) {
    // A new name each time: the library ignores an icon name it already has.
    auto icon = write_tray_icon_png(id_, rgba, width, height, directory_, ++serial_);
    if (!icon.ok()) return Failure{icon.error()};
    if (icon.value() != icon_path_) g_remove(icon_path_.c_str());
    icon_path_ = icon.value();
    shown_->icon_path = icon_path_;
    if (shown_->applied && indicator_ != nullptr) api_->set_icon_full(indicator_, icon_path_.c_str(), "");
    return Ok{};
}

void TrayIndicator::set_menu(GtkMenu* menu) {
    GtkMenu* old = shown_->menu;
    shown_->menu = GTK_MENU(g_object_ref(menu));
    if (shown_->applied && indicator_ != nullptr) api_->set_menu(indicator_, shown_->menu);
    if (old != nullptr) g_object_unref(old);
}

void TrayIndicator::set_label(const std::string& label) {
    shown_->label = label;
    if (shown_->applied && indicator_ != nullptr && api_->set_label != nullptr)
        api_->set_label(indicator_, label.c_str(), "");
}

void TrayIndicator::set_tooltip(const std::string& tooltip) {
    shown_->title = tooltip;
    if (shown_->applied && indicator_ != nullptr && api_->set_title != nullptr)
        api_->set_title(indicator_, tooltip.c_str());
}

void TrayIndicator::set_visible(bool visible) {
    shown_->visible = visible;
    if (shown_->applied && indicator_ != nullptr) api_->set_status(indicator_, visible ? kStatusActive : kStatusPassive);
}

void TrayIndicator::on_click(std::function<void(const IndicatorClick&)> handler) {
    watch_host_calls();
    if (!clicks_) return;
    std::lock_guard lock(clicks_->mutex);
    clicks_->handler = std::move(handler);
}

std::string TrayIndicator::take_activation_token() {
    if (!clicks_) return {};
    std::lock_guard lock(clicks_->mutex);
    return std::exchange(clicks_->activation_token, std::string());
}

void TrayIndicator::watch_host_calls() {
    if (session_bus_ == nullptr) return;
    if (!clicks_) {
        clicks_ = std::make_shared<ClickWatch>();
        // Where the library exports the item.
        std::string path = "/org/ayatana/NotificationItem/";
        for (char c : id_) path += g_ascii_isalnum(c) ? c : '_';
        clicks_->path = path;
        // The library answers none of these methods itself (it has no
        // Activate, and it forwards SecondaryActivate only to a menu item);
        // the filter only watches them pass, on the bus worker thread.
        filter_ = g_dbus_connection_add_filter(
            session_bus_,
            [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) -> GDBusMessage* {
                auto* watch = static_cast<std::shared_ptr<ClickWatch>*>(data);
                if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
                    return message;
                if (g_strcmp0(g_dbus_message_get_path(message), (*watch)->path.c_str()) != 0 ||
                    g_strcmp0(g_dbus_message_get_interface(message), "org.kde.StatusNotifierItem") != 0)
                    return message;
                const char* member = g_dbus_message_get_member(message);
                GVariant* body = g_dbus_message_get_body(message);
                // Hosts hand the token over just before the click or menu
                // event it belongs to.
                if (g_strcmp0(member, "ProvideXdgActivationToken") == 0) {
                    if (body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE("(s)"))) {
                        const char* token = nullptr;
                        g_variant_get(body, "(&s)", &token);
                        std::lock_guard lock((*watch)->mutex);
                        (*watch)->activation_token = token;
                    }
                    return message;
                }
                IndicatorClick click;
                if (g_strcmp0(member, "Activate") == 0)
                    click.button = IndicatorClick::Button::Left;
                else if (g_strcmp0(member, "SecondaryActivate") == 0)
                    click.button = IndicatorClick::Button::Middle;
                else if (g_strcmp0(member, "ContextMenu") == 0)
                    click.button = IndicatorClick::Button::Right;
                else
                    return message;
                if (body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE("(ii)")))
                    g_variant_get(body, "(ii)", &click.x, &click.y);
                struct Report {
                    std::shared_ptr<ClickWatch> watch;
                    IndicatorClick click;
                };
                g_idle_add_full(
                    G_PRIORITY_DEFAULT,
                    [](gpointer d) -> gboolean {
                        auto* report = static_cast<Report*>(d);
                        std::function<void(const IndicatorClick&)> fn;
                        {
                            std::lock_guard lock(report->watch->mutex);
                            fn = report->watch->handler;
                        }
                        if (fn) fn(report->click);
                        return G_SOURCE_REMOVE;
                    },
                    new Report{*watch, click}, [](gpointer d) { delete static_cast<Report*>(d); });
                return message;
            },
            new std::shared_ptr<ClickWatch>(clicks_),
            [](gpointer data) { delete static_cast<std::shared_ptr<ClickWatch>*>(data); });
    }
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
            // The item's own object path: several icons share one connection.
            std::string path = "/org/ayatana/NotificationItem/";
            for (char c : tray->id_) path += g_ascii_isalnum(c) ? c : '_';
            const std::string wanted = own != nullptr ? std::string(own) + path : std::string();
            bool registered = false;
            GVariant* items = nullptr;
            g_variant_get(reply, "(v)", &items);
            if (items != nullptr && g_variant_is_of_type(items, G_VARIANT_TYPE("as"))) {
                GVariantIter it;
                const char* entry = nullptr;
                g_variant_iter_init(&it, items);
                // An entry of our connection in a form that names no item
                // path is taken as ours.
                while (g_variant_iter_next(&it, "&s", &entry))
                    if (own != nullptr && g_str_has_prefix(entry, own) &&
                        (wanted == entry || std::strstr(entry, "/org/ayatana/NotificationItem/") == nullptr))
                        registered = true;
            }
            if (items != nullptr) g_variant_unref(items);
            g_variant_unref(reply);
            // Withdrawn meanwhile (Wayland, the watcher left): nothing to redo.
            if (registered || tray->republished_ >= 3 || tray->indicator_ == nullptr) return;
            ++tray->republished_;
            // Finalising withdraws the old item's objects from the bus, so
            // the new one can take the same path.
            tray->release_indicator();
            tray->indicator_ = tray->create_indicator();
            if (tray->indicator_ == nullptr) return;
            tray->shown_->applied = false;
            tray->shown_->current = tray->indicator_;
            tray->apply_later();
            tray->check_source_ = g_timeout_add_seconds(2, &TrayIndicator::check_registered, tray);
        },
        me);
    return G_SOURCE_REMOVE;
}

TrayIndicator::~TrayIndicator() {
    if (watcher_watch_ != 0) g_bus_unwatch_name(watcher_watch_);
    if (check_source_ != 0) g_source_remove(check_source_);
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
    if (clicks_) {
        std::lock_guard lock(clicks_->mutex);
        clicks_->handler = nullptr;
    }
    if (filter_ != 0 && session_bus_ != nullptr) g_dbus_connection_remove_filter(session_bus_, filter_);
    release_indicator();
    if (session_bus_ != nullptr) g_object_unref(session_bus_);
    remove_icon_file();
}

void TrayIndicator::remove_icon_file() {
    remove_tray_icon_file(icon_path_, fresh_directory_);
    icon_path_.clear();
}

}  // namespace telvar::shell
