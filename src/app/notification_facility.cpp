// The notification facility: the pages' Notification interface (a shim
// injected into every document) and its three native commands. Permission
// is always granted; every notification becomes one desktop notification.
#include "app/facilities.hpp"
#include "desktop/notifications.hpp"
#include "embedded_scripts.hpp"
#include "shell/app.hpp"

namespace telvar::app {

shell::Facility notification_facility() {
    shell::Facility f(std::string(desktop::kNotificationFacility));
    auto shim = scripts::embedded("notification-shim.js");
    if (shim)
        f.scripts.push_back(desktop::prepare_notification_shim(shim.value()));
    else
        f.init = [error = shim.error()](shell::AppHandle&, const nlohmann::json&) -> Status<> { return Failure{error}; };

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
