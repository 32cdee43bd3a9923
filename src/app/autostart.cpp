/*
 * Offers three page commands that work on one desktop autostart entry. Each handler derives the
 * entry's path from the app identifier at the time of the call, so they agree on the file and keep
 * no state between calls. Each answers its responder once, with a result or with the error text.
 */
#include "app/autostart.hpp"

#include "desktop/autostart.hpp"
#include "shell/app.hpp"
#include "update/installed_program.hpp"

namespace telvar::app {

shell::Facility autostart_facility() {
    shell::Facility f("autostart");
    f.commands["enable"] = shell::CommandDef{{}, true, [](shell::AppHandle& app, shell::PageCommand& call) {
        const auto& program = update::InstalledFileSource::current().path();
        if (!program) {
            call.responder.reject("the program's file is not known: " + program.error().message());
            return;
        }
        // The whole text is made before the file is touched, so a failure here leaves an existing
        // entry as it was.
        auto text = desktop::autostart_entry_text(program.value().string(), app.context().product_name,
                                                  app.context().identifier);
        if (!text) {
            call.responder.reject(text.error());
            return;
        }
        auto written = desktop::write_autostart_entry(desktop::autostart_entry_path(app.context().identifier),
                                                      text.value());
        if (!written)
            call.responder.reject(written.error());
        else
            call.responder.resolve(nullptr);
    }};
    f.commands["disable"] = shell::CommandDef{{}, true, [](shell::AppHandle& app, shell::PageCommand& call) {
        auto removed = desktop::remove_autostart_entry(desktop::autostart_entry_path(app.context().identifier));
        if (!removed)
            call.responder.reject(removed.error());
        else
            call.responder.resolve(nullptr);
    }};
    f.commands["is_enabled"] = shell::CommandDef{{}, true, [](shell::AppHandle& app, shell::PageCommand& call) {
        // The answer comes from the disk, so it also reflects an entry added or deleted outside
        // the program.
        call.responder.resolve(
            desktop::autostart_entry_exists(desktop::autostart_entry_path(app.context().identifier)));
    }};
    return f;
}

}  // namespace telvar::app
