// The application layer on GTK 3 and WebKitGTK: an application description
// that is built into a running application, and the handle through which
// handlers and tasks reach windows, managed state and events.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "shell/context.hpp"
#include "shell/downloads.hpp"
#include "shell/facility.hpp"
#include "shell/tray.hpp"
#include "shell/window.hpp"

namespace telvar::shell {

class Core;

[[noreturn]] void fatal(std::string_view message, int status = 101);

class AppHandle {
public:
    explicit AppHandle(std::shared_ptr<Core> core) : core_(std::move(core)) {}

    const Context& context() const;

    // Managed state registered by type before the build.
    template <class T>
    std::shared_ptr<T> state() const {
        return std::static_pointer_cast<T>(state_by_type(typeid(T)));
    }

    std::optional<Window> get_window(std::string_view label) const;
    // Creates a window with its web view (GUI thread only).
    Result<Window> create_window(const WindowDesc& desc) const;
    std::vector<std::string> window_labels() const;

    // Events to every target: the pages that subscribed and native listeners.
    void emit(const std::string& event, const nlohmann::json& payload) const;
    void emit_to(const std::string& target_label, const std::string& event, const nlohmann::json& payload) const;
    std::uint64_t listen(const std::string& event, std::function<void(const nlohmann::json&)> handler) const;
    void unlisten(std::uint64_t id) const;

    // Exit request: the event loop ends, the exit hooks run and the process
    // ends with `status`. Callable from any thread.
    void exit(int status) const;
    // Restart: as an exit with status 0, and after the exit hooks the
    // context's restart_program starts the program again. Never returns: on
    // the GUI thread it ends the process at once, on any other thread it
    // posts the request and blocks the caller until the process ends.
    [[noreturn]] void restart() const;

    // A menu of plain items (GUI thread only); choosing an item calls every
    // menu listener with its id.
    Result<MenuHandle> create_menu(const std::vector<MenuItemDesc>& items) const;
    // Publishes a tray icon with its menu and handlers (GUI thread only).
    // Without an app-indicator library on this desktop it writes why to
    // standard error once and goes on without an icon.
    Status<> build_tray_icon(TrayIconDesc desc) const;
    // Whether a tray icon is up and a tray host shows it (GUI thread only;
    // false elsewhere).
    bool tray_host_present() const;
    // Whether the tray host watch has heard from the session bus since the
    // first tray icon went up (GUI thread only; false elsewhere).
    bool tray_host_known() const;
    // Replaces the tooltip of every tray icon built so far (any thread).
    void set_tray_tooltip(std::string text) const;

    // Replaces how the user is told that a download ended (GUI thread only).
    void set_download_notifier(DownloadNotifier notifier) const;

    // Runs `task` on the asynchronous task pool.
    void spawn(std::function<void()> task) const;

    std::shared_ptr<Core> core() const { return core_; }

private:
    std::shared_ptr<void> state_by_type(const std::type_info& type) const;
    std::shared_ptr<Core> core_;
};

// Own commands: returns false for a call it does not take.
using CommandDispatcher = std::function<bool(AppHandle&, PageCommand&)>;
using WindowEventListener = std::function<void(AppHandle&, Window&, WindowEvent&)>;
using SetupStep = std::function<Status<>(AppHandle&)>;

class App;

class AppBuilder {
public:
    AppBuilder();
    ~AppBuilder();
    AppBuilder(AppBuilder&&) noexcept;
    AppBuilder& operator=(AppBuilder&&) noexcept;

    // Registering a second object of the same type is a programming error
    // that stops the process.
    template <class T>
    AppBuilder& manage(std::shared_ptr<T> state) {
        manage_erased(typeid(T), std::move(state));
        return *this;
    }
    AppBuilder& set_command_dispatcher(CommandDispatcher dispatcher);
    AppBuilder& add_facility(Facility facility);
    AppBuilder& on_window_event(WindowEventListener listener);
    AppBuilder& set_setup(SetupStep setup);

    // Initialises GTK, the shell's own facilities and then the registered
    // ones in order. Errors name what failed.
    Result<App> build(Context context);

private:
    void manage_erased(const std::type_info& type, std::shared_ptr<void> state);
    struct Description;
    std::unique_ptr<Description> desc_;
};

class App {
public:
    AppHandle handle() const { return AppHandle(core_); }
    // Runs the event loop; the set-up step runs once when it is ready. Never
    // returns: the process ends from within after an exit request.
    [[noreturn]] void run();

private:
    friend class AppBuilder;
    explicit App(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
};

// The names of the toolkit's pre-exit clean-up: used by a second instance
// that leaves during the build.
[[noreturn]] void exit_now(int status);

}  // namespace telvar::shell
