// The shell's internal state behind AppHandle. Not part of the shell's
// public contract: handlers use AppHandle and Window.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "bridge/gate.hpp"
#include "shell/app.hpp"
#include "shell/bridge_transport.hpp"
#include "shell/downloads.hpp"
#include "shell/events.hpp"
#include "shell/tray/tray_host.hpp"
#include "shell/tray/tray_indicator.hpp"
#include "shell/window_drag.hpp"

namespace telvar::bridge {
class ResourceTable;
class OriginClassifier;
}

namespace telvar::shell {


struct WebviewEntry {
    std::string label;         // the web view's label (same as its window's)
    std::string window_label;
    GtkWidget* window = nullptr;      // owned by GTK's toplevel list
    WebKitWebView* view = nullptr;    // owned by the window
    // Shared so that senders on other threads can reach it without the
    // window table; they hold it only for the length of one send.
    std::shared_ptr<BridgeTransport> transport;
    std::shared_ptr<bridge::ResourceTable> resources;
    std::optional<Size> min_size;     // kept by the shell where no window manager does
    // Maximised and minimised as the shell keeps them where no window
    // manager does (see window_states.hpp).
    struct StandIn {
        bool maximized = false;
        bool minimized = false;
        GdkRectangle normal{};  // position and size before maximising
    } stand_in;
    PrimaryButton primary_button;     // as the web view's events left it
};

class Core : public std::enable_shared_from_this<Core> {
public:
    explicit Core(Context ctx);
    ~Core();

    Context ctx;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states;
    CommandDispatcher dispatcher;
    std::vector<Facility> facilities;
    std::vector<WindowEventListener> window_listeners;
    SetupStep setup;

    std::string invoke_key;
    std::unique_ptr<bridge::OriginClassifier> origins;
    WebKitWebContext* web_context = nullptr;
    bool web_context_completed = false;  // complete_web_context has run
    std::unique_ptr<EventBus> events;
    DownloadNotifier download_notifier = print_download_notice;  // GUI thread only

    // GUI thread only.
    std::map<std::string, std::unique_ptr<WebviewEntry>, std::less<>> windows;

    std::map<std::uint32_t, GtkMenu*> menus;  // one reference each, kept for the run
    std::vector<MenuEventHandler> menu_listeners;
    std::map<std::string, TrayIconEventHandler> tray_icon_handlers;
    std::vector<std::unique_ptr<TrayIndicator>> tray_icons;
    std::unique_ptr<TrayHostWatch> tray_host;  // from the first tray icon on

    GMainLoop* loop = nullptr;
    std::atomic<int> exit_status{0};
    std::atomic<bool> restart_requested{false};
    std::atomic<bool> exit_requested{false};

    AppHandle handle() { return AppHandle(shared_from_this()); }
    WebviewEntry* find(std::string_view label);
    const Facility* find_facility(std::string_view name) const;

    Result<Window> create_window(const WindowDesc& desc);
    void raise_window_event(WebviewEntry& entry, WindowEvent& event);

    // A page call from a web view's bridge transport.
    void on_page_call(WebviewEntry& entry, IncomingCall call, CallReply reply);
    void on_document_gone(WebviewEntry& entry, std::uint64_t document_id);

    void request_exit(int status, bool restart);
    [[noreturn]] void finish();

    std::vector<std::string> startup_scripts() const;

    // startup_scripts as WebKit's user scripts, made on the first web view
    // and shared by every later one.
    struct UserScriptUnref {
        void operator()(WebKitUserScript* script) const { webkit_user_script_unref(script); }
    };
    const std::vector<std::unique_ptr<WebKitUserScript, UserScriptUnref>>& startup_user_scripts();
    std::vector<std::unique_ptr<WebKitUserScript, UserScriptUnref>> startup_user_scripts_;
};

}  // namespace telvar::shell
