// plugin:path|resolve against join of the same parts, measured in the same
// run, for growing numbers of parts. Both are linear when the ratio stays
// flat as the parts grow a hundredfold; a quadratic resolve shows a ratio
// that grows with them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bridge/path_commands.hpp"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double best_of(int rounds, F&& f) {
    double best = 1e300;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return best;
}

}  // namespace

int main() {
    using namespace telvar::bridge::path;
    std::printf("resolve against join of the same parts (best of 5; ms)\n\n");
    std::printf("%10s %12s %12s %8s\n", "parts", "join", "resolve", "ratio");
    double first_ratio = 0;
    double last_ratio = 0;
    for (std::size_t n : {1000u, 10000u, 100000u}) {
        const std::vector<std::string> parts(n, "segment");
        std::size_t sink = 0;
        const double join_ms = best_of(5, [&] { sink += join(parts).size(); });
        const double resolve_ms = best_of(5, [&] { sink += resolve(parts, "/work/cwd").size(); });
        const double ratio = resolve_ms / join_ms;
        if (first_ratio == 0) first_ratio = ratio;
        last_ratio = ratio;
        std::printf("%10zu %12.3f %12.3f %7.2fx%s\n", n, join_ms, resolve_ms, ratio, sink == 0 ? " " : "");
    }
    std::printf("\nratio at 100,000 parts against 1,000: %.2fx (linear: about 1x)\n", last_ratio / first_ratio);
    return 0;
}
