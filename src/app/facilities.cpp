#include "app/facilities.hpp"

#include "app/main_window.hpp"
#include "base/startup_trace.hpp"
#include "desktop/command_line.hpp"
#include "desktop/deep_link.hpp"
#include "desktop/single_instance.hpp"
#include "shell/app.hpp"
#include "shell/session_bus.hpp"

namespace telvar::app {

shell::Facility single_instance_facility() {
    shell::Facility f("single-instance");
    // Owned for the whole run: its connection holds the bus name.
    auto instance = std::make_shared<desktop::SingleInstance>();
    f.claim = [instance](shell::AppHandle& app) -> Status<> {
        // The hand-off runs on the connection's worker thread; the window
        // is reached only through posted requests. The arguments are not
        // passed on to anything.
        auto outcome = instance->start(app.context().identifier, desktop::process_arguments(),
                                       [app](std::vector<std::string>, std::string) { show_main_window(app); });
        startup_trace::mark("single-instance");
        if (outcome == desktop::StartOutcome::Secondary) shell::exit_now(0);
        // The claim's connection was answered: the shared one need not wait.
        if (outcome != desktop::StartOutcome::NoBus) shell::note_session_bus_answered();
        return Ok{};
    };
    f.on_exit = [instance](shell::AppHandle&) { instance->release(); };
    return f;
}

shell::Facility deep_link_facility() {
    shell::Facility f(std::string(desktop::kDeepLinkFacility));
    auto state = std::make_shared<desktop::DeepLinkState>();
    f.init = [state](shell::AppHandle& app, const nlohmann::json& settings) -> Status<> {
        const auto link = desktop::intake_start_link(desktop::process_arguments(), desktop::deep_link_schemes(settings));
        if (link) {
            state->set_single(*link);
            // Nobody listens yet: the relay subscribes in the set-up step.
            app.emit(std::string(desktop::kDeepLinkAnnouncement), nlohmann::json::array({*link}));
        }
        return Ok{};
    };
    f.commands["get_current"] = shell::CommandDef{
        {}, true, [state](shell::AppHandle&, shell::PageCommand& call) { call.responder.resolve(state->current()); }};
    // Registering the scheme with the desktop belongs to packaging; the
    // permission set refuses these for every page.
    for (const char* name : {"register", "unregister", "is_registered"}) {
        f.commands[name] = shell::CommandDef{
            {{"protocol", bridge::ArgType::String}}, false, [](shell::AppHandle&, shell::PageCommand& call) {
                call.responder.reject("registering URL schemes at run time is not supported");
            }};
    }
    return f;
}

void subscribe_deep_link_relay(const shell::AppHandle& app) {
    app.listen(std::string(desktop::kDeepLinkAnnouncement), [app](const nlohmann::json& payload) {
        app.emit(std::string(desktop::kDeepLinkPageEvent), nlohmann::json(payload.dump()));
    });
}

}  // namespace telvar::app
