// Round trip of a page call through the bridge transport against a bare
// WebKit script message handler with reply, in the same run and the same web
// view. Both echo a small argument object.
//
// Times are taken natively: performance.now() is clamped to 1 ms in
// WebKitGTK. Sequential calls are timed one by one as the interval between
// consecutive arrivals of a call (the page sends the next one when the
// answer to the previous one arrived); calls in flight are timed as the
// whole batch, from the page's first call to the end of its Promise.all.
//
// Run under Xvfb: xvfb-run -a build/.../transport_bench [rounds]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "page_fixture.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using telvar::test::WebViewHarness;

constexpr int kSequentialCalls = 2000;
constexpr int kInFlight = 1000;

struct Samples {
    std::vector<double> values;  // microseconds
    double median() {
        std::sort(values.begin(), values.end());
        return values.empty() ? 0 : values[values.size() / 2];
    }
    double percentile(double p) {
        std::sort(values.begin(), values.end());
        return values.empty() ? 0 : values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
    }
};

struct Arrivals {
    std::vector<Clock::time_point> times;
    void mark() { times.push_back(Clock::now()); }
    // The intervals between consecutive arrivals, in microseconds.
    void intervals_into(Samples& samples) const {
        for (std::size_t i = 1; i < times.size(); ++i) {
            samples.values.push_back(std::chrono::duration<double, std::micro>(times[i] - times[i - 1]).count());
        }
    }
};

gboolean on_bare_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    static_cast<Arrivals*>(data)->mark();
    webkit_script_message_reply_return_value(reply, value);
    return TRUE;
}

std::string sequential_script(const std::string& call) {
    return "for (let i = 0; i < " + std::to_string(kSequentialCalls) + "; ++i) await " + call + ";\nreturn null;";
}

std::string in_flight_script(const std::string& call) {
    return "const all = [];\nfor (let i = 0; i < " + std::to_string(kInFlight) + "; ++i) all.push(" + call +
           ");\nawait Promise.all(all);\nreturn null;";
}

bool run(WebViewHarness& harness, const std::string& script) {
    auto result = harness.run_js(script, std::chrono::seconds(60));
    if (!result.ok()) {
        std::fprintf(stderr, "transport_bench: %s\n", result.error().c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    if (!telvar::test::display_available()) {
        std::fprintf(stderr, "transport_bench: no X display; run it under xvfb-run\n");
        return 1;
    }

    const std::string key = telvar::test::random_key();
    WebViewHarness::Options options;
    options.configure_context = telvar::test::build_tree_extension_with_key(key);
    WebViewHarness harness(std::move(options));
    harness.add_script(telvar::test::bridge_script(key));
    harness.add_script(telvar::test::read_script("page-api.js"));

    Arrivals ours;
    telvar::shell::BridgeTransport transport(
        harness.view(),
        [&](telvar::shell::IncomingCall call, telvar::shell::CallReply reply) {
            ours.mark();
            call.read_arguments();
            reply.resolve(call.args);
        },
        [](std::uint64_t) {});
    Arrivals bare;
    webkit_user_content_manager_register_script_message_handler_with_reply(harness.content_manager(), "bench", nullptr);
    g_signal_connect(harness.content_manager(), "script-message-with-reply-received::bench",
                     G_CALLBACK(on_bare_message), &bare);

    auto loaded = harness.load_html("<!doctype html><title>bench</title>", "https://bench.invalid/");
    if (!loaded.ok()) {
        std::fprintf(stderr, "transport_bench: %s\n", loaded.error().c_str());
        return 1;
    }

    const std::string our_call = "__TELVAR__.core.invoke('echo', {i})";
    const std::string bare_call = "window.webkit.messageHandlers.bench.postMessage({i})";
    Samples our_sequential, bare_sequential, our_batch, bare_batch;

    // Warm-up of both paths, not counted.
    if (!run(harness, sequential_script(our_call)) || !run(harness, sequential_script(bare_call))) return 1;

    for (int round = 0; round < rounds; ++round) {
        // Alternate the two in every round, so drift hits both alike.
        for (auto [arrivals, samples, call] :
             {std::tuple{&ours, &our_sequential, &our_call}, std::tuple{&bare, &bare_sequential, &bare_call}}) {
            arrivals->times.clear();
            if (!run(harness, sequential_script(*call))) return 1;
            arrivals->intervals_into(*samples);
        }
        for (auto [samples, call] : {std::pair{&our_batch, &our_call}, std::pair{&bare_batch, &bare_call}}) {
            const auto start = Clock::now();
            if (!run(harness, in_flight_script(*call))) return 1;
            samples->values.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
    }

    const double seq_bare = bare_sequential.median();
    const double seq_ours = our_sequential.median();
    const double batch_bare = bare_batch.median();
    const double batch_ours = our_batch.median();
    std::printf(
        "Page call round trip, echo of a small object (%d rounds; sequential: %d calls a round; "
        "in flight: %d calls at once)\n\n",
        rounds, kSequentialCalls, kInFlight);
    std::printf("%-40s %14s %14s %10s\n", "", "median", "p99", "ratio");
    std::printf("%-40s %11.1f us %11.1f us %10s\n", "sequential, bare WebKit handler", seq_bare,
                bare_sequential.percentile(0.99), "1.00x");
    std::printf("%-40s %11.1f us %11.1f us %9.2fx\n", "sequential, TELVAR transport", seq_ours,
                our_sequential.percentile(0.99), seq_ours / seq_bare);
    std::printf("%-40s %11.2f ms %14s %10s\n", "1,000 in flight, bare WebKit handler", batch_bare / 1000, "", "1.00x");
    std::printf("%-40s %11.2f ms %14s %9.2fx\n", "1,000 in flight, TELVAR transport", batch_ours / 1000, "",
                batch_ours / batch_bare);
    std::printf("\nthroughput in flight: bare %.0f calls/s, TELVAR %.0f calls/s; goal: ratio <= 1.25x\n",
                kInFlight / (batch_bare / 1e6), kInFlight / (batch_ours / 1e6));
    return 0;
}
