// The notification facility: the pages' Notification interface (a shim
// injected into every document) and its native commands. Permission is
// always granted; every notification becomes one desktop notification that
// carries the default action, so a click opens the window and reaches the
// page's object, and the server's closing does too. The program's own
// notices (how a download ended) go the same way.
#include <glib.h>

#include <cstdlib>
#include <memory>

#include "app/facilities.hpp"
#include "app/main_window.hpp"
#include "desktop/notification_center.hpp"
#include "desktop/notifications.hpp"
#include "embedded_scripts.hpp"
#include "net/url.hpp"
#include "shell/app.hpp"
#include "shell/downloads.hpp"

namespace telvar::app {

namespace {

using Center = std::shared_ptr<desktop::NotificationCenter>;

// The packages install the icon under the identifier in the icon theme; an
// AppImage is in no theme, so its servers get the file inside the image.
std::string program_icon(const std::string& identifier) {
    const char* appdir = std::getenv("APPDIR");
    if (appdir != nullptr && appdir[0] == '/') {
        const std::string file =
            std::string(appdir) + "/usr/share/icons/hicolor/256x256/apps/" + identifier + ".png";
        if (g_file_test(file.c_str(), G_FILE_TEST_IS_REGULAR)) return file;
    }
    return identifier;
}

desktop::NotifyCall notify_call(const shell::AppHandle& app, const desktop::DesktopNotification& notification) {
    static const std::string icon = program_icon(app.context().identifier);
    auto call = desktop::build_notify_call(notification, app.context().product_name, desktop::executable_file_name(),
                                           app.context().identifier);
    if (!notification.icon) call.app_icon = icon;
    return call;
}

// How a download ended, as a desktop notification; the line on standard
// error stays for a desktop without a notification server.
void notify_download(const shell::AppHandle& app, desktop::NotificationCenter& center,
                     const shell::DownloadNotice& notice) {
    shell::print_download_notice(notice);
    desktop::DesktopNotification notification;
    if (notice.outcome == shell::DownloadNotice::Outcome::Finished) {
        notification.title = "Download finished";
        notification.body = notice.name;
    } else {
        notification.title = "Download failed";
        notification.body = notice.name + ": " + notice.error;
    }
    (void)center.send(notify_call(app, notification));
}

// Tags and closing are a matter of one origin in one web view, as in a
// browser; a reloaded page can replace its earlier notifications.
std::string page_scope(const shell::PageCommand& call) {
    auto url = net::Url::parse(call.page_url);
    return call.webview_label + " " + (url ? url->origin_text() : std::string("null"));
}

}  // namespace

shell::Facility notification_facility() {
    shell::Facility f(std::string(desktop::kNotificationFacility));
    // Made at init, when the application handle exists; commands run after.
    auto center = std::make_shared<Center>();
    auto shim = scripts::embedded("notification-shim.js");
    if (shim) {
        f.scripts.push_back(desktop::prepare_notification_shim(shim.value()));
        f.init = [center](shell::AppHandle& app, const nlohmann::json&) -> Status<> {
            *center = std::make_shared<desktop::NotificationCenter>([app](std::string token) {
                if (auto window = app.get_window(kMainWindowLabel)) window->present(std::move(token));
            });
            app.set_download_notifier([app, center = *center](const shell::DownloadNotice& notice) {
                notify_download(app, *center, notice);
            });
            return Ok{};
        };
    } else {
        f.init = [error = shim.error()](shell::AppHandle&, const nlohmann::json&) -> Status<> { return Failure{error}; };
    }

    // Runs on the GUI thread: sending never waits for the server.
    f.commands["notify"] = shell::CommandDef{
        {{"options", bridge::ArgType::Object}, {"onEvent", bridge::ArgType::Channel, false}}, false,
        [center](shell::AppHandle& app, shell::PageCommand& call) {
            auto notification = desktop::read_notification_options(call.args["options"]);
            if (!notification) {
                call.responder.reject(notification.error());
                return;
            }
            auto notify = notify_call(app, notification.value());
            desktop::NotificationListener listener;
            const auto on_event = call.args.find("onEvent");
            if (call.channel && on_event != call.args.end() && !on_event->is_null()) {
                const shell::PageChannel channel = call.channel(*on_event);
                listener.shown = [channel](std::uint64_t id) { channel.send({{"event", "show"}, {"id", id}}); };
                listener.failed = [channel] { channel.send({{"event", "error"}}); };
                listener.clicked = [channel] { channel.send({{"event", "click"}}); };
                listener.closed = [channel] { channel.send({{"event", "close"}}); };
            }
            // The page hears success before the server answers, also when
            // the notification is dropped; its object then gets "error".
            if (*center)
                (void)(*center)->send(std::move(notify), page_scope(call), notification->tag.value_or(""),
                                      std::move(listener));
            call.responder.resolve(nullptr);
        }};
    f.commands["close"] = shell::CommandDef{
        {{"id", bridge::ArgType::Integer}}, false, [center](shell::AppHandle&, shell::PageCommand& call) {
            const auto& id = call.args["id"];
            // Only the page's own notifications, and a late close of one the
            // server has already closed, is no error.
            if (*center && id.is_number_unsigned()) (void)(*center)->close(id.get<std::uint64_t>(), page_scope(call));
            call.responder.resolve(nullptr);
        }};
    f.commands["request_permission"] = shell::CommandDef{
        {}, true, [](shell::AppHandle&, shell::PageCommand& call) { call.responder.resolve("granted"); }};
    f.commands["is_permission_granted"] = shell::CommandDef{
        {}, true, [](shell::AppHandle&, shell::PageCommand& call) { call.responder.resolve(true); }};
    return f;
}

}  // namespace telvar::app
