// A stand-in for the program around the single-instance module: it claims
// the name for PROBE_IDENTIFIER (default com.telvar.app) with its own
// command line and prints what happens, one line per event:
//   "primary" | "secondary" | "nobus" | "unenforced"   the start-up outcome
//   "begin <json argv> <json cwd> gui=<0|1>"            an ExecuteCallback hand-off starts
//   "begin-open <json uris> <json tokens> gui=<0|1>"    an Open hand-off starts
//   "begin-activate <json tokens> gui=<0|1>"            an Activate hand-off starts
//     (tokens: [activation token, startup id])
//   "end"                                               the hand-off returns
//   "shown"                                             the GUI thread ran the posted show
//   "released"                                          after SIGTERM, the name was given back
// PROBE_HANDOFF_DELAY_MS makes each hand-off take that long; PROBE_OLDER_BUILD=1
// serves ExecuteCallback alone, as builds before org.freedesktop.Application.
#include <glib-unix.h>
#include <glib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/command_line.hpp"
#include "desktop/single_instance.hpp"

namespace {

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main() {
    const char* id = std::getenv("PROBE_IDENTIFIER");
    const std::string identifier = id != nullptr ? id : "com.telvar.app";
    const char* delay_text = std::getenv("PROBE_HANDOFF_DELAY_MS");
    const int delay_ms = delay_text != nullptr ? std::atoi(delay_text) : 0;

    GMainLoop* gui = g_main_loop_new(nullptr, FALSE);
    const std::thread::id gui_thread = std::this_thread::get_id();
    // Installed before anything is printed: a test may send SIGTERM as soon
    // as it reads the outcome.
    g_unix_signal_add(
        SIGTERM,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        gui);

    telvar::desktop::SingleInstance instance;
    if (const char* older = std::getenv("PROBE_OLDER_BUILD"); older != nullptr && std::string(older) == "1")
        instance.serve_execute_callback_only();
    const auto outcome = instance.start(
        identifier, telvar::desktop::process_arguments(),
        [&](telvar::desktop::Handoff handoff) {
            using Via = telvar::desktop::Handoff::Via;
            const std::string where = std::this_thread::get_id() == gui_thread ? " gui=1" : " gui=0";
            const std::string tokens =
                nlohmann::json::array({handoff.tokens.activation_token, handoff.tokens.startup_id}).dump();
            if (handoff.via == Via::ExecuteCallback)
                say("begin " + nlohmann::json(handoff.argv).dump() + " " + nlohmann::json(handoff.cwd).dump() + where);
            else if (handoff.via == Via::Open)
                say("begin-open " + nlohmann::json(handoff.uris).dump() + " " + tokens + where);
            else
                say("begin-activate " + tokens + where);
            if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            // What the program does: post the window requests to the GUI thread.
            g_idle_add(
                [](gpointer) -> gboolean {
                    say("shown");
                    return G_SOURCE_REMOVE;
                },
                nullptr);
            say("end");
        },
        telvar::desktop::start_up_activation_tokens());
    say(telvar::desktop::to_string(outcome));
    if (outcome == telvar::desktop::StartOutcome::Secondary) return 0;

    g_main_loop_run(gui);
    instance.release();
    say("released");
    g_main_loop_unref(gui);
    return 0;
}
