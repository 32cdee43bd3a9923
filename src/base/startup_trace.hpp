// Marks of the start-up's phases, for the start-up benchmark and for anyone
// asking why a start is slow. With TELVAR_STARTUP_TRACE set, each mark is one
// line on standard error:
//
//   telvar-startup: PHASE MILLISECONDS
//
// MILLISECONDS is CLOCK_MONOTONIC, the clock a benchmark reads before exec,
// so the two line up. Without the variable a mark costs one load.
#pragma once

#include <time.h>

#include <cstdio>
#include <cstdlib>

namespace telvar::startup_trace {

inline bool enabled() {
    static const bool on = std::getenv("TELVAR_STARTUP_TRACE") != nullptr;
    return on;
}

inline void mark(const char* phase) {
    if (!enabled()) return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::fprintf(stderr, "telvar-startup: %s %.3f\n", phase,
                 static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6);
}

}  // namespace telvar::startup_trace
