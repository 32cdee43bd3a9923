// Cost of the gate per page call, against one std::map::find of the same
// command name measured in the same run. Goal: well under 1 us a call.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bridge/gate.hpp"

namespace {

using namespace telvar::bridge;

constexpr std::string_view kKey = "5b0d2c61-4f7e-4a9b-9f1e-8c2d7a3b6e10";
constexpr std::string_view kServicePage = "https://chat.telvar.app/channels/general?tab=recent";

struct Fixture {
    PermissionSet set = build_permission_set();
    OriginClassifier origins = OriginClassifier::from_address("https://chat.telvar.app/").value();
    GateContext context{kKey, origins, set};
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

PageCallView call_of(std::string_view command, std::string_view address = kServicePage) {
    return PageCallView{.command = command, .window_label = "main", .webview_label = "main",
                        .page_address = address, .main_frame = true, .invoke_key = kKey};
}

void BM_MapFindBaseline(benchmark::State& state) {
    const auto& allowed = fixture().set.allowed;
    // A fresh string each call, as the transport hands the gate a new name.
    const std::string name = "plugin:notification|notify";
    for (auto _ : state) {
        std::string_view view = name;
        benchmark::DoNotOptimize(view);
        auto it = allowed.find(view);
        benchmark::DoNotOptimize(it);
    }
}

void run_gate(benchmark::State& state, std::string_view command, std::string_view address = kServicePage) {
    const PageCallView call = call_of(command, address);
    for (auto _ : state) {
        auto decision = check_page_call(call, fixture().context);
        benchmark::DoNotOptimize(decision);
    }
}

void BM_GateAllowedFacility(benchmark::State& state) { run_gate(state, "plugin:notification|notify"); }
void BM_GateRefusedFacility(benchmark::State& state) { run_gate(state, "plugin:window|set_title"); }
void BM_GateOwnCommand(benchmark::State& state) { run_gate(state, "get_pending_update"); }

// Addresses not in canonical form skip the prefix test; two of them calling in
// turn also defeat the one-address memory, so every call parses: the worst case.
void BM_GateAllowedParsedAddresses(benchmark::State& state) {
    const PageCallView calls[] = {call_of("plugin:notification|notify", "https://CHAT.telvar.app/a"),
                                  call_of("plugin:notification|notify", "https://chat.telvar.app:443/b")};
    std::size_t i = 0;
    for (auto _ : state) {
        auto decision = check_page_call(calls[i++ & 1], fixture().context);
        benchmark::DoNotOptimize(decision);
    }
}

BENCHMARK(BM_MapFindBaseline);
BENCHMARK(BM_GateAllowedFacility);
BENCHMARK(BM_GateRefusedFacility);
BENCHMARK(BM_GateOwnCommand);
BENCHMARK(BM_GateAllowedParsedAddresses);

// Keeps each run's time per iteration for the ratio summary.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                ns_[run.benchmark_name()] = run.GetAdjustedRealTime();  // default unit: ns
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    const std::map<std::string, double>& ns() const { return ns_; }

private:
    std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto& ns = reporter.ns();
    const auto base = ns.find("BM_MapFindBaseline");
    if (base == ns.end() || base->second <= 0) return 0;
    std::printf("\nGate per call against one std::map::find (%.1f ns); goal under 1000 ns a call\n",
                base->second);
    for (const auto& [name, value] : ns) {
        if (name == base->first) continue;
        std::printf("  %-34s %8.1f ns  %6.1fx baseline  %s\n", name.c_str(), value, value / base->second,
                    value < 1000.0 ? "under 1 us" : "OVER 1 us");
    }
    return 0;
}
