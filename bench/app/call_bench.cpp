// The program with two additions for the page-call benchmark: a no-op own
// command, and a bare WebKit message handler with reply ("bare") in the
// main window's web view, so the page can time both roads in one run and
// one web view. The page (bench/app/call_bench.html) does the timing.
#include <webkit2/webkit2.h>

#include "app/commands.hpp"
#include "app/run.hpp"

namespace {

void on_bare(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    webkit_script_message_reply_return_value(reply, value);
}

}  // namespace

int main() {
    auto builder = telvar::app::describe_application();
    builder.set_command_dispatcher([](telvar::shell::AppHandle& app, telvar::shell::PageCommand& call) {
        if (call.command == "bench_noop") {
            call.responder.resolve(nullptr);
            return true;
        }
        return telvar::app::dispatch_page_command(app, call);
    });
    telvar::shell::Facility bench("bench");
    bench.on_window_created = [](telvar::shell::AppHandle&, telvar::shell::Window& window) {
        WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(window.web_view());
        g_signal_connect(ucm, "script-message-with-reply-received::bare", G_CALLBACK(on_bare), nullptr);
        webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bare", nullptr);
    };
    builder.add_facility(std::move(bench));
    telvar::app::run_application(std::move(builder));
}
