/*
 * Matches three page command names and answers through the call's responder. Quitting is handled
 * directly, while reading the pending update and installing it run in tasks. A true return means
 * that the name was taken, not that an answer has already been sent.
 */
#include "app/commands.hpp"

#include "app/pending_update.hpp"
#include "app/program_installer.hpp"
#include "app/update_tasks.hpp"

namespace telvar::app {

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
        // The task may outlive this call, so everything it needs is captured by value; a reference
        // to call could dangle.
        spawn_update_task([app, pending, responder = call.responder] {
            install_pending_update(
                *pending, program_installer(), [responder](nlohmann::json answer) { responder.resolve(std::move(answer)); },
                [responder](std::string text) { responder.reject(std::move(text)); },
                [app] { app.restart(); });
        });
        return true;
    }
    return false;
}

}  // namespace telvar::app
