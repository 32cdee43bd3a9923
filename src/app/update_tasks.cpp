#include "app/update_tasks.hpp"

#include "shell/app.hpp"
#include "shell/task_pool.hpp"

namespace telvar::app {
namespace {

shell::TaskPool& update_pool() {
    // Leaked as the shared pool is: its tasks may still run while the
    // process exits.
    static shell::TaskPool* pool = new shell::TaskPool(kUpdateThreads);
    return *pool;
}

}  // namespace

void spawn_update_task(std::function<void()> task) { update_pool().spawn(std::move(task)); }

shell::CommandDef update_command(std::vector<bridge::ArgSpec> args, shell::CommandHandler handler) {
    // Not asynchronous to the dispatcher: it runs this on the GUI thread,
    // which only hands the call on.
    return shell::CommandDef{std::move(args), false, [handler = std::move(handler)](shell::AppHandle& app,
                                                                                   shell::PageCommand& call) {
                                 spawn_update_task([handler, app, call = std::move(call)]() mutable {
                                     handler(app, call);
                                 });
                             }};
}

}  // namespace telvar::app
