// The tray icon as a StatusNotifierItem, published through the app-indicator
// library. The library is loaded at run time, so the program starts (without
// a tray icon) on desktops that lack it.
//
// On this path the icon carries no tooltip and reports no icon events
// (clicks, pointer movement): the user reaches the program through the menu
// only.
#pragma once

#include <gtk/gtk.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace telvar::shell {

// Tried in this order; the first that loads and has the needed functions wins.
inline constexpr std::array<const char*, 4> kAppIndicatorLibraries = {
    "libayatana-appindicator3.so.1",
    "libappindicator3.so.1",
    "libayatana-appindicator3.so",
    "libappindicator3.so",
};

// How the error of create() begins when no library of the list loads (the
// case in which a program runs on without a tray icon).
inline constexpr std::string_view kTrayLibraryLoadFailure = "Failed to load the app-indicator library";

inline constexpr int kTrayIconSize = 32;  // pixels square, 8-bit RGBA, rows top to bottom

// "<pid>-<n>", n counting the tray icons of this process from 1.
std::string next_tray_id();

// Writes the icon as a PNG into the tray's subdirectory of $XDG_RUNTIME_DIR
// (of the system temporary directory when that is unset), creating the
// subdirectory when missing. The file name is unique per process and id.
// Returns the file's path.
Result<std::string> write_tray_icon_png(std::string_view id, const std::uint8_t* rgba32x32);

struct AppIndicatorApi;  // the library's entry points, once loaded

class TrayIndicator {
public:
    // Publishes the icon: writes the PNG, creates the indicator with `id`
    // (category application status), sets the icon and the menu and makes it
    // active. The indicator holds a reference on `menu`. Must run on the GUI
    // thread with GTK initialised.
    //
    // When no library of `libraries` loads, the error is
    //   kTrayLibraryLoadFailure + "; tried:", then one line per name with
    //   its load error (the dlerror text, which starts with the name).
    static Result<std::unique_ptr<TrayIndicator>> create(
        std::string_view id, const std::uint8_t* rgba32x32, GtkMenu* menu,
        std::span<const char* const> libraries = kAppIndicatorLibraries);

    ~TrayIndicator();  // withdraws the icon and removes its file
    TrayIndicator(const TrayIndicator&) = delete;
    TrayIndicator& operator=(const TrayIndicator&) = delete;

    const std::string& id() const { return id_; }
    const std::string& icon_path() const { return icon_path_; }
    const std::string& library() const { return library_; }  // the name that loaded

private:
    TrayIndicator() = default;
    std::string id_;
    std::string icon_path_;
    std::string library_;
    void apply_later();
    static gboolean check_registered(gpointer self);

    GObject* indicator_ = nullptr;
    GtkMenu* menu_ = nullptr;                    // one reference, for publishing again
    std::shared_ptr<AppIndicatorApi> api_;
    guint check_source_ = 0;
    GCancellable* cancellable_ = g_cancellable_new();  // ends a pending check with us
    int republished_ = 0;
    GDBusConnection* session_bus_ = nullptr;  // held while the indicator lives
};

}  // namespace telvar::shell
