#include "app/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "app/app_context.hpp"
#include "app/autostart.hpp"
#include "app/calls.hpp"
#include "app/commands.hpp"
#include "app/context_menu.hpp"
#include "app/facilities.hpp"
#include "app/load_failure.hpp"
#include "app/main_window.hpp"
#include "app/package_type.hpp"
#include "app/pending_update.hpp"
#include "app/shortcuts.hpp"
#include "app/spell_checking.hpp"
#include "app/tray.hpp"
#include "app/unread_count.hpp"
#include "app/updater_facility.hpp"
#include "app/zoom.hpp"
#include "base/startup_trace.hpp"
#include "desktop/command_line.hpp"
#include "desktop/single_instance.hpp"
#include "desktop/window_state.hpp"
#include "shell/sandbox_check.hpp"
#include "update/installed_program.hpp"
#include "update/relaunch.hpp"

namespace telvar::app {
namespace {

constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

struct ContextJob {
    std::optional<Result<AppContext>> result;
};

void* build_context_thread(void* arg) {
    static_cast<ContextJob*>(arg)->result.emplace(build_app_context());
    return nullptr;
}

// The built-in context is made on a thread of its own with an 8 MiB stack;
// the main thread only waits for it.
Result<AppContext> build_context_on_thread() {
    ContextJob job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextThreadStack);
    pthread_t thread;
    int error = pthread_create(&thread, &attr, build_context_thread, &job);
    pthread_attr_destroy(&attr);
    if (error != 0)
        shell::fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(error));
    pthread_setname_np(thread, "telvar-context");
    pthread_join(thread, nullptr);
    return std::move(*job.result);
}

shell::Context shell_context(const AppContext& context) {
    shell::Context ctx{
        .product_name = context.identity.product_name,
        .version = context.identity.version.to_string(),
        .identifier = context.identity.identifier,
        .frontend_url = context.settings.frontend_address,
        .default_icon = context.default_icon,
        .page_scripts = {context.page_scripts.begin(), context.page_scripts.end()},
        .permissions = &context.permissions,
        .facility_settings = [&context](std::string_view name) { return facility_settings_for(context, name); },
        .trusted_cert_path = context.settings.dev_trusted_cert,
        .bundle_type = std::nullopt,
        .restart_program = update::relaunch_installed_program,
    };
    if (auto type = package_type(); type != update::PackageType::Unknown)
        ctx.bundle_type = std::string(update::package_type_name(type));
    return ctx;
}

}  // namespace

// What the first page does not need: the tray (and with it the indicator
// library) and the update check (and with it the update module). They wait
// for the page's first frame on the screen: on the GUI thread before it
// they held it back by some 25 ms.
Status<> setup_after_first_load(shell::AppHandle& app) {
    startup_trace::mark("after-first-load");
    auto menu = build_tray_menu(app);
    if (!menu) return Failure{menu.error()};
    start_update_check(app);
    if (auto status = build_tray_icon(app, menu.value()); !status) return status;
    if (desktop::started_hidden()) keep_hidden_start_reachable(app);
    startup_trace::mark("setup");
    return Ok{};
}

Status<> setup_application(shell::AppHandle& app) {
    // The main window first: its load starts before anything else is made.
    if (auto status = create_main_window(app); !status) return status;
    startup_trace::mark("main-window");
    subscribe_deep_link_relay(app);
    after_first_frame(app, [app]() mutable {
        if (auto status = setup_after_first_load(app); !status)
            shell::fatal("Failed to setup app: error encountered during setup hook: " + status.error());
    });
    return Ok{};
}

shell::AppBuilder describe_application() {
    shell::AppBuilder builder;
    builder.manage(std::make_shared<PendingUpdate>());
    builder.set_command_dispatcher(dispatch_page_command);
    builder.add_facility(single_instance_facility());
    builder.add_facility(deep_link_facility());
    builder.on_window_event(handle_close_request);
    builder.add_facility(updater_facility());
    builder.add_facility(notification_facility());
    builder.add_facility(desktop::window_state_facility());
    builder.add_facility(opener_facility());
    builder.add_facility(shortcuts_facility());
    builder.add_facility(context_menu_facility());
    builder.add_facility(zoom_facility());
    builder.add_facility(unread_count_facility());
    builder.add_facility(spell_checking_facility());
    builder.add_facility(calls_facility());
    // Daily use: the failed-load page and starting at login.
    builder.add_facility(load_failure_facility());
    builder.add_facility(autostart_facility());
    builder.set_setup(setup_application);
    return builder;
}

void run() { run_application(describe_application()); }

void run_application(shell::AppBuilder builder) {
    // Which file is the program, and its arguments, before any thread runs.
    update::capture_start_up_process();
    // GTK takes the launcher's activation token out of the environment when
    // it starts; a second start hands it on.
    (void)desktop::start_up_activation_tokens();
    // The sandbox trial's process runs while the program starts.
    shell::start_web_sandbox_check();
    auto context = build_context_on_thread();
    startup_trace::mark("context");
    if (!context) shell::fatal("telvar: creating the built-in context failed: " + context.error());
    // The context lives for the whole run; the shell refers into it.
    static const AppContext* const kContext = new AppContext(std::move(context.value()));

    auto app = builder.build(shell_context(*kContext));
    if (!app) {
        const std::string& error = app.error();
        if (error.rfind("Failed to initialize gtk backend!", 0) == 0) shell::fatal(error);
        shell::fatal("telvar: running the application failed: " + error);
    }
    app->run();
}

}  // namespace telvar::app
