// The notification facility: the pages' Notification interface (a shim
// injected into every document) and its three native commands. Permission
// is always granted; every notification becomes one desktop notification.
// The program's own notices (how a download ended) go the same way.
#include "app/facilities.hpp"
#include "desktop/notifications.hpp"
#include "embedded_scripts.hpp"
#include "shell/app.hpp"
#include "shell/downloads.hpp"

namespace telvar::app {

namespace {

// How a download ended, as a desktop notification; the line on standard
// error stays for a desktop without a notification server.
void notify_download(const shell::AppHandle& app, const shell::DownloadNotice& notice) {
    shell::print_download_notice(notice);
    desktop::DesktopNotification notification;
    if (notice.outcome == shell::DownloadNotice::Outcome::Finished) {
        notification.title = "Download finished";
        notification.body = notice.name;
    } else {
        notification.title = "Download failed";
        notification.body = notice.name + ": " + notice.error;
    }
    app.spawn([notification = std::move(notification), product = app.context().product_name] {
        desktop::send_notification(notification, product);
    });
}

}  // namespace

shell::Facility notification_facility() {
    shell::Facility f(std::string(desktop::kNotificationFacility));
    auto shim = scripts::embedded("notification-shim.js");
    if (shim) {
        f.scripts.push_back(desktop::prepare_notification_shim(shim.value()));
        f.init = [](shell::AppHandle& app, const nlohmann::json&) -> Status<> {
            app.set_download_notifier([app](const shell::DownloadNotice& notice) { notify_download(app, notice); });
            return Ok{};
        };
    } else {
        f.init = [error = shim.error()](shell::AppHandle&, const nlohmann::json&) -> Status<> { return Failure{error}; };
    }

    f.commands["notify"] = shell::CommandDef{
        {{"options", bridge::ArgType::Object}}, true, [](shell::AppHandle& app, shell::PageCommand& call) {
            auto notification = desktop::read_notification_options(call.args["options"]);
            if (!notification) {
                call.responder.reject(notification.error());
                return;
            }
            auto notify = desktop::build_notify_call(notification.value(), app.context().product_name,
                                                     desktop::executable_file_name());
            // Sent and forgotten: the page hears success before the bus
            // does, and whatever the server answers is dropped.
            app.spawn([notify = std::move(notify)] { (void)desktop::send_notify_call(notify); });
            call.responder.resolve(nullptr);
        }};
    f.commands["request_permission"] = shell::CommandDef{
        {}, true, [](shell::AppHandle&, shell::PageCommand& call) { call.responder.resolve("granted"); }};
    f.commands["is_permission_granted"] = shell::CommandDef{
        {}, true, [](shell::AppHandle&, shell::PageCommand& call) { call.responder.resolve(true); }};
    return f;
}

}  // namespace telvar::app
