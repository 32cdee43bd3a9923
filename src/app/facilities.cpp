#include "app/facilities.hpp"

#include "app/main_window.hpp"
#include "base/startup_trace.hpp"
#include "desktop/command_line.hpp"
#include "desktop/deep_link.hpp"
#include "desktop/single_instance.hpp"
#include "shell/app.hpp"
#include "shell/main_thread.hpp"
#include "shell/session_bus.hpp"

namespace telvar::app {
namespace {

// The current links, shared by the deep-link facility (the start link, the
// page command) and the single-instance one (links of later starts).
std::shared_ptr<desktop::DeepLinkState> current_links() {
    static const auto links = std::make_shared<desktop::DeepLinkState>();
    return links;
}

// A link taken as the start link is: it becomes the current link and is
// announced, which the relay passes to the pages once it is subscribed.
void take_link(const shell::AppHandle& app, const std::string& link) {
    current_links()->set_single(link);
    app.emit(std::string(desktop::kDeepLinkAnnouncement), nlohmann::json::array({link}));
}

// The links a hand-off carries, each checked as a start link is: the sole
// argument of ExecuteCallback's argument vector, or each URI of Open.
std::vector<std::string> handoff_links(const desktop::Handoff& handoff, const std::vector<std::string>& schemes) {
    std::vector<std::string> links;
    if (handoff.via == desktop::Handoff::Via::ExecuteCallback) {
        if (auto link = desktop::intake_start_link(handoff.argv, schemes)) links.push_back(*link);
    } else {
        for (const std::string& uri : handoff.uris)
            if (auto link = desktop::intake_start_link({std::string(), uri}, schemes)) links.push_back(*link);
    }
    return links;
}

}  // namespace

shell::Facility single_instance_facility() {
    shell::Facility f("single-instance");
    // Owned for the whole run: its connection holds the bus name.
    auto instance = std::make_shared<desktop::SingleInstance>();
    f.claim = [instance](shell::AppHandle& app) -> Status<> {
        const auto settings = app.context().facility_settings
                                  ? app.context().facility_settings(desktop::kDeepLinkFacility)
                                  : nlohmann::json(nullptr);
        const auto schemes = desktop::deep_link_schemes(settings);
        // The hand-off runs on the connection's worker thread; the window
        // and the links are reached only through posted work. The window
        // comes forward first, then the page hears of the link.
        auto outcome = instance->start(
            app.context().identifier, desktop::process_arguments(),
            [app, schemes](desktop::Handoff handoff) {
                present_main_window(app, handoff.tokens.preferred());
                auto links = handoff_links(handoff, schemes);
                if (links.empty()) return;
                shell::post_to_gui([app, links = std::move(links)] {
                    for (const std::string& link : links) take_link(app, link);
                });
            },
            desktop::start_up_activation_tokens());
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
    auto state = current_links();
    f.init = [](shell::AppHandle& app, const nlohmann::json& settings) -> Status<> {
        const auto link = desktop::intake_start_link(desktop::process_arguments(), desktop::deep_link_schemes(settings));
        // Nobody listens yet: the relay subscribes in the set-up step.
        if (link) take_link(app, *link);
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
