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
#include <functional>
#include <memory>
#include <optional>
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

// How the error of create() begins when the icon's image file cannot be
// written (no usable directory): the program runs on without a tray icon.
inline constexpr std::string_view kTrayIconFileFailure = "Running without a tray icon: its image file cannot be written";

inline constexpr int kTrayIconSize = 32;  // pixels square, 8-bit RGBA, rows top to bottom

// "<pid>-<n>", n counting the tray icons of this process from 1.
std::string next_tray_id();

// Writes the icon as a PNG into the directory of tray_icon_directory()
// (icon_directory.hpp). The file name is unique per process and id.
// Returns the file's path.
Result<std::string> write_tray_icon_png(std::string_view id, const std::uint8_t* rgba32x32);

// Any size; `directory`, when given, is used instead of the default one and
// must be a private directory of this user (see tray_icon_directory_ok);
// `serial` tells apart the files of successive icons of one id.
Result<std::string> write_tray_icon_png(std::string_view id, const std::uint8_t* rgba, int width, int height,
                                        const std::optional<std::string>& directory, unsigned serial = 0);

// Whether `dir` may hold tray icon files: a real directory (no symbolic link
// on the way) inside the runtime or the temporary directory, owned by this
// user and writable by nobody else. Returns the resolved path or the reason.
Result<std::string> checked_tray_icon_directory(const std::string& dir);

// What a tray host asked of an icon over the StatusNotifierItem interface
// (the freedesktop StatusNotifierItem protocol): Activate is a primary
// click, SecondaryActivate a middle one, ContextMenu a secondary one.
struct IndicatorClick {
    enum class Button { Left, Middle, Right };
    Button button = Button::Left;
    int x = 0;
    int y = 0;
};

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

    // The same with an icon of any size (within the image limits), written
    // into `directory` when given.
    static Result<std::unique_ptr<TrayIndicator>> create(std::string_view id, const std::uint8_t* rgba, int width,
                                                         int height, GtkMenu* menu,
                                                         const std::optional<std::string>& directory);

    ~TrayIndicator();  // withdraws the icon and removes its file
    // Removes the icon's file now (at exit, when the indicator itself is
    // left to the end of the process).
    void remove_icon_file();

    // Later changes, for icons made by pages. GUI thread.
    Status<> set_icon(const std::uint8_t* rgba, int width, int height);
    void set_menu(GtkMenu* menu);
    void set_label(const std::string& label);      // the text beside the icon
    void set_tooltip(const std::string& tooltip);  // the item's title, which hosts show on hover
    void set_visible(bool visible);
    // Where the next icon files go (nullopt: the default directory).
    void set_icon_directory(std::optional<std::string> directory) { directory_ = std::move(directory); }
    // Called on the GUI thread for each click a tray host reports.
    void on_click(std::function<void(const IndicatorClick&)> handler);
    // The activation token the host passed with ProvideXdgActivationToken
    // (the freedesktop StatusNotifierItem protocol) for the click or menu
    // event at hand, once; empty when it passed none.
    std::string take_activation_token();
    TrayIndicator(const TrayIndicator&) = delete;
    TrayIndicator& operator=(const TrayIndicator&) = delete;

    const std::string& id() const { return id_; }
    const std::string& icon_path() const { return icon_path_; }
    const std::string& library() const { return library_; }  // the name that loaded

private:
    TrayIndicator() = default;
    static Result<std::unique_ptr<TrayIndicator>> create_with(std::string_view id, const std::uint8_t* rgba, int width,
                                                              int height, GtkMenu* menu,
                                                              const std::optional<std::string>& directory,
                                                              std::span<const char* const> libraries);
    std::string id_;
    std::string icon_path_;
    bool fresh_directory_ = false;  // the file's directory was made for this run
    std::string library_;
    void apply_later();
    void cancel_apply();
    void release_indicator();
    static gboolean check_registered(gpointer self);
    // Creates the library's indicator (false: it could not) or takes it off
    // the bus again.
    bool publish();
    void withdraw();
    // The library's indicator, made so that its bus connection is in before
    // it can meet the StatusNotifierWatcher; null when it could not be made.
    GObject* create_indicator();
    // Watches the host's calls on the item: clicks and activation tokens.
    void watch_host_calls();
    guint watcher_watch_ = 0;  // Wayland: the StatusNotifierWatcher's name

    // What the indicator shows; applied again when it is published again.
    struct Shown;
    std::shared_ptr<Shown> shown_;
    std::optional<std::string> directory_;
    unsigned serial_ = 0;
    struct ClickWatch;
    std::shared_ptr<ClickWatch> clicks_;
    guint filter_ = 0;

    GObject* indicator_ = nullptr;
    std::shared_ptr<AppIndicatorApi> api_;
    guint check_source_ = 0;
    GCancellable* cancellable_ = g_cancellable_new();  // ends a pending check with us
    int republished_ = 0;
    GDBusConnection* session_bus_ = nullptr;  // held while the indicator lives
};

}  // namespace telvar::shell
