#include "app/commands.hpp"

#include "app/pending_update.hpp"

namespace telvar::app {
namespace {

// Putting a package in place comes with the installer; until then an
// update that is found cannot be installed, and the page is told why.
Status<update::UpdateError> install_package(std::span<const std::uint8_t>, const update::AvailableUpdate&) {
    return Failure{update::UpdateError::other("installing updates is not supported by this build")};
}

}  // namespace

bool dispatch_page_command(shell::AppHandle& app, shell::PageCommand& call) {
    // None of the three reads the page's arguments.
    if (call.command == "quit_app") {
        app.exit(0);
        call.responder.resolve(nullptr);
        return true;
    }
    if (call.command == "get_pending_update") {
        auto pending = app.state<PendingUpdate>();
        app.spawn([pending, responder = call.responder] { responder.resolve(get_pending_update(*pending)); });
        return true;
    }
    if (call.command == "install_update") {
        auto pending = app.state<PendingUpdate>();
        app.spawn([app, pending, responder = call.responder] {
            install_pending_update(
                *pending, install_package, [responder](nlohmann::json answer) { responder.resolve(std::move(answer)); },
                [responder](std::string text) { responder.reject(std::move(text)); },
                [app] { app.restart(); });
        });
        return true;
    }
    return false;
}

}  // namespace telvar::app
