#include <cstddef>
#include <cstdio>
#include <span>

#include "app/info_options.hpp"
#include "app/run.hpp"
#include "base/startup_trace.hpp"
#include "shell/renderer.hpp"
#include "update/http_client.hpp"

int main(int argc, char** argv) {
    telvar::startup_trace::mark("main");
    // Answered before any facility, GTK or the session bus is touched.
    const std::span<const char* const> args(const_cast<const char* const*>(argv), static_cast<std::size_t>(argc));
    if (auto status = telvar::app::answer_info_option(args, stdout))
        return *status;
    // Certificate locations and the renderer choice go into the environment
    // before any other thread exists; the facilities read the argument
    // vector themselves.
    telvar::update::ensure_certificate_environment();
    telvar::shell::choose_renderer_environment();
    telvar::app::run();
}
