#include "bridge/path_commands.hpp"
#include "shell/app.hpp"
#include "shell/builtin_facilities.hpp"

namespace telvar::shell {

Facility path_facility() {
    Facility f("path");
    // The commands check their own arguments and read the environment at
    // the time of the call; they touch no GTK, so they run on the task pool.
    for (const char* name : {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                             "resolve_directory"}) {
        f.commands[name] = CommandDef{{}, true, [command = std::string(name)](AppHandle& app, PageCommand& call) {
            const auto env = bridge::path::PathEnvironment::from_process(app.context().identifier);
            auto result = bridge::path::run_path_command(command, call.args, env);
            if (result)
                call.responder.resolve(std::move(result.value()));
            else
                call.responder.reject(result.error());
        }};
    }
    return f;
}

}  // namespace telvar::shell
