#include "app/unread_count.hpp"

#include <string>

#include "base/project.hpp"

#include <webkit2/webkit2.h>

#include <optional>

#include "app/main_window.hpp"
#include "app/tray.hpp"
#include "bridge/gate.hpp"
#include "desktop/launcher_entry.hpp"
#include "desktop/session_bus.hpp"
#include "embedded_scripts.hpp"
#include "shell/app.hpp"

namespace telvar::app {
namespace {

// One for the program, on the GUI thread: the title of the main window and
// the pages' badge calls set the same count, the latest change winning.
struct UnreadSite {
    std::weak_ptr<shell::Core> core;
    std::optional<std::uint64_t> shown;  // what the desktop was told last
    bool told = false;
    std::optional<std::uint64_t> title_count;  // the count of the last title
    desktop::SessionConnection bus;  // opened at the first count
};

void publish(UnreadSite& site, const shell::AppHandle& app, std::optional<std::uint64_t> count) {
    if (count && *count == 0) count.reset();
    if (site.told && site.shown == count) return;
    site.told = true;
    site.shown = count;
    show_unread_in_tray(app, count);
    if (!site.bus) {
        auto bus = desktop::open_session_connection();
        if (!bus) return;  // no session bus: docks cannot listen either
        site.bus = std::move(bus.value());
    }
    // Docks that are not running miss nothing they could show later: each
    // change sends the whole state.
    // Docks match the signal with the desktop entry, named by the identifier.
    static const std::string app_uri = "application://" + std::string(project::kIdentifier) + ".desktop";
    (void)desktop::emit_launcher_entry_update(site.bus.get(), app_uri, count);
}

void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* site = static_cast<std::shared_ptr<UnreadSite>*>(data)->get();
    auto core = site->core.lock();
    if (!core) return;
    shell::AppHandle app(core);
    const char* uri = webkit_web_view_get_uri(view);
    const char* title = webkit_web_view_get_title(view);
    // Only the service's own pages speak for the unread count.
    std::optional<std::uint64_t> count;
    if (uri != nullptr && title != nullptr &&
        bridge::classify_origin(app.context().frontend_url, uri) == bridge::PageOrigin::Own)
        count = desktop::unread_count_from_title(title);
    // A title whose count did not change leaves a badge the page set.
    if (count == site->title_count) return;
    site->title_count = count;
    // A page that is not yet told nothing has nothing to clear.
    if (!count && !site->told) return;
    publish(*site, app, count);
}

}  // namespace

shell::Facility unread_count_facility() {
    shell::Facility f("unread-count");
    // Lives as long as the program: the main window's signal holds it.
    auto site = std::make_shared<UnreadSite>();
    f.on_window_created = [site](shell::AppHandle& app, shell::Window& window) {
        if (window.label() != kMainWindowLabel) return;
        WebKitWebView* view = window.web_view();
        if (view == nullptr) return;
        site->core = app.core();
        g_signal_connect_data(view, "notify::title", G_CALLBACK(on_title), new std::shared_ptr<UnreadSite>(site),
                              [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<UnreadSite>*>(data); },
                              GConnectFlags(0));
    };
    auto script = scripts::embedded("app-badge.js");
    if (script) f.scripts.emplace_back(script.value());
    else
        f.init = [error = script.error()](shell::AppHandle&, const nlohmann::json&) -> Status<> {
            return Failure{error};
        };
    // The Badging API of the pages (navigator.setAppBadge): a count, where 0
    // or no count clears; the script has checked the range.
    f.commands["set_badge"] = shell::CommandDef{
        {{"count", bridge::ArgType::Integer, false}}, false, [site](shell::AppHandle& app, shell::PageCommand& call) {
            const auto& value = call.args["count"];
            std::optional<std::uint64_t> count;
            if (value.is_number_unsigned()) count = value.get<std::uint64_t>();
            else if (!value.is_null()) {
                call.responder.reject("the badge count must be a whole number from 0 up");
                return;
            }
            publish(*site, app, count);
            call.responder.resolve(nullptr);
        }};
    f.commands["clear_badge"] = shell::CommandDef{
        {}, false, [site](shell::AppHandle& app, shell::PageCommand& call) {
            publish(*site, app, std::nullopt);
            call.responder.resolve(nullptr);
        }};
    return f;
}

}  // namespace telvar::app
