// Page calls through the real program: the gate as the service's pages and
// pages of other origins meet it, the own commands, events between pages.
#include <filesystem>
#include <fstream>
#include <thread>

#include "program_fixture.hpp"

namespace telvar::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class BridgeTest : public ProgramTest {
protected:
    // Runs `calls` on a page of `origin` shown in the main window and
    // returns the reports of its calls, in order.
    std::vector<json> run_calls(const std::string& origin, const json& calls, const std::string& tag = "t",
                                std::vector<std::pair<std::string, std::string>> extra = {}) {
        std::vector<std::pair<std::string, std::string>> params{{"tag", tag}, {"calls", calls.dump()}};
        for (auto& p : extra) params.push_back(std::move(p));
        set_root(scenario_url(origin, params));
        program_ = start(telvar_program());
        auto done = wait_report([&](const json& r) { return r.value("type", "") == "calls-done" && r["tag"] == tag; });
        EXPECT_FALSE(done.is_null()) << "the scenario did not finish: " << program_->stderr_text();
        return reports_of("call", tag);
    }
    std::string http_origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string other_port_origin() const { return "https://127.0.0.1:" + std::to_string(second_port_); }
    std::string other_host_origin() const { return "http://localhost:" + std::to_string(port_); }

    std::unique_ptr<ChildProcess> program_;
};

// The peak resident memory of a process so far, in MiB (VmHWM), or -1.
long peak_resident_mib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6)) / 1024;
    }
    return -1;
}

TEST_F(BridgeTest, ServicePageCallsPassTheGateAsGranted) {
    const json calls = json::array({
        {"plugin:app|version", json::object()},
        {"plugin:app|identifier", json::object()},
        {"plugin:app|name", json::object()},
        {"plugin:app|bundle_type", json::object()},
        {"plugin:window|set_title", {{"label", "main"}, {"value", "x"}}},
        {"get_pending_update", json::object()},
        {"get_pending_update", {{"ignored", true}}},
        {"no_such_command", json::object()},
        {"Quit_App", json::object()},
        {"quit", json::object()},
        {"plugin:deep-link|register", {{"protocol", "telvar"}}},
        {"plugin:image|new", json::object()},
        {"plugin:window|is_visible", json::object()},
        {"plugin:window|is_visible", {{"label", "main"}}},
        {"plugin:path|join", {{"paths", {"a", "b/../c"}}}},
        {"plugin:resources|close", {{"rid", 77}}},
        {"plugin:log|log", {{"level", 3}, {"message", "m"}}},
        {"plugin:app|trelm_version", json::object()},
    });
    auto results = run_calls(own_origin(), calls);
    ASSERT_EQ(results.size(), calls.size());
    auto value = [&](std::size_t i) { return results[i]["value"]; };
    auto error = [&](std::size_t i) { return results[i].value("error", std::string("(resolved)")); };
    // The version is the project's, as the build passes it to this test.
    EXPECT_EQ(value(0), TELVAR_PROJECT_VERSION);
    EXPECT_EQ(value(1), "com.telvar.app");
    EXPECT_EQ(value(2), "TELVAR");
    EXPECT_EQ(value(3), "appimage");
    EXPECT_EQ(error(4), "Command plugin:window|set_title not allowed by ACL");
    EXPECT_TRUE(results[5]["ok"].get<bool>());
    EXPECT_TRUE(value(5).is_null());
    EXPECT_TRUE(value(6).is_null());
    EXPECT_EQ(error(7), "Command no_such_command not found");
    EXPECT_EQ(error(8), "Command Quit_App not found");
    EXPECT_EQ(error(9), "Command quit not found");
    EXPECT_EQ(error(10), "Command plugin:deep-link|register not allowed by ACL");
    // Granted, and the image facility checks its arguments.
    EXPECT_EQ(error(11), "invalid args `width` for command `new`: command new missing required key width");
    EXPECT_NE(error(12).find("label"), std::string::npos) << "a missing argument is named: " << error(12);
    EXPECT_EQ(value(13), true);
    EXPECT_EQ(value(14), "a/c");
    EXPECT_EQ(error(15), "The resource id 77 is invalid.");
    EXPECT_EQ(error(16), "Command plugin:log|log not allowed by ACL");
    EXPECT_EQ(value(17), TELVAR_PROJECT_VERSION);
    EXPECT_TRUE(program_->running());
}

// The packaging step's rewrite of the marker reaches the page.
TEST_F(BridgeTest, ARepackagedProgramReportsItsNewBundleType) {
    const std::string copy = home_->path() + "/telvar";
    std::filesystem::copy_file(telvar_program(), copy);
    auto rewrite = run_command(command({std::string(TELVAR_SOURCE_DIR) + "/tools/set-package-type", copy, "DEB"}));
    ASSERT_EQ(rewrite.status, 0) << rewrite.err;
    set_root(scenario_url(own_origin(), {{"tag", "deb"}, {"calls", json::array({{"plugin:app|bundle_type", json::object()}}).dump()}}));
    program_ = start(copy, {}, {{"TELVAR_WEBEXT_DIR", std::string(TELVAR_BINARY_DIR) + "/lib/telvar/webext"}});
    ASSERT_FALSE(wait_report([](const json& r) { return r.value("type", "") == "calls-done"; }).is_null())
        << program_->stderr_text();
    auto results = reports_of("call", "deb");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["value"], "deb");
}

TEST_F(BridgeTest, QuitAppEndsTheProgramWithStatusZero) {
    set_root(scenario_url(own_origin(), {{"tag", "q"}, {"calls", json::array({{"quit_app", {{"any", 1}}}}).dump()}}));
    program_ = start(telvar_program());
    EXPECT_EQ(program_->wait_exit(), 0) << program_->stderr_text();
}

TEST_F(BridgeTest, PagesOfOtherOriginsCanCallNothing) {
    const json calls = json::array({
        {"quit_app", json::object()},
        {"get_pending_update", json::object()},
        {"plugin:app|version", json::object()},
        {"plugin:event|listen", {{"event", "x"}, {"handler", "__CHANNEL__:1"}}},
    });
    for (const auto& origin : {http_origin(), other_port_origin(), other_host_origin()}) {
        SCOPED_TRACE(origin);
        auto results = run_calls(origin, calls, origin);
        ASSERT_EQ(results.size(), calls.size());
        for (std::size_t i = 0; i < calls.size(); ++i)
            EXPECT_EQ(results[i].value("error", std::string("(resolved)")),
                      "Command " + calls[i][0].get<std::string>() + " not allowed by ACL");
        EXPECT_TRUE(program_->running());
        program_.reset();
    }
}

TEST_F(BridgeTest, EventsReachSubscribedPagesInOrder) {
    json calls = json::array();
    for (int i = 0; i < 50; ++i) calls.push_back({"plugin:event|emit", {{"event", "tick"}, {"payload", i}}});
    auto results = run_calls(own_origin(), calls, "ev", {{"listen", json::array({"tick"}).dump()}});
    ASSERT_EQ(results.size(), calls.size());
    // The events' reports travel on their own and may come after the calls'.
    wait_report([&](const json&) { return reports_of("event", "ev").size() >= 50; });
    auto events = reports_of("event", "ev");
    ASSERT_EQ(events.size(), 50u);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(events[i]["event"], "tick");
        EXPECT_EQ(events[i]["payload"], i);
    }
}

TEST_F(BridgeTest, AWrongKeyGetsNoAnswerAtAll) {
    const json raw = json::array({{"wrongkey1234", "plugin:app|version", "{}"}, {"", "quit_app", "{}"}});
    // Two seconds without an answer count as none.
    run_calls(own_origin(), json::array(), "key", {{"raw", raw.dump()}, {"wait", "2000"}});
    auto results = reports_of("raw", "key");
    ASSERT_EQ(results.size(), 2u);
    for (const auto& r : results) EXPECT_TRUE(r.value("pending", false)) << r.dump();
    EXPECT_TRUE(program_->running());
    program_->wait_exit(200ms);  // collects what it wrote so far
    const std::string& err = program_->stderr_text();
    EXPECT_NE(err.find("wrong invoke key"), std::string::npos) << err;
    EXPECT_EQ(err.find("wrongkey1234"), std::string::npos) << "the sent key is not echoed: " << err;
}

TEST_F(BridgeTest, SubFramesCannotMakeCallsThatAreAnswered) {
    const std::string same = own_origin() + "/frame.html?tag=same";
    const std::string other = other_port_origin() + "/frame.html?tag=other";
    set_root(own_origin() + "/frames.html?sameFrame=" + same + "&otherFrame=" + other);
    program_ = start(telvar_program());
    for (const char* tag : {"same", "other"}) {
        auto frame = wait_report([&](const json& r) { return r.value("type", "") == "frame" && r["tag"] == tag; });
        ASSERT_FALSE(frame.is_null()) << tag << program_->stderr_text();
        EXPECT_FALSE(frame["hasApi"].get<bool>()) << tag;
    }
    // Each frame reports each of its three calls once: answered, or pending
    // after two seconds without an answer.
    ASSERT_FALSE(wait_report([&](const json&) {
                     return reports_of("frame-call", "same").size() >= 3 && reports_of("frame-call", "other").size() >= 3;
                 }).is_null())
        << reports().dump();
    for (const char* tag : {"same", "other"}) {
        auto calls = reports_of("frame-call", tag);
        EXPECT_EQ(calls.size(), 3u) << tag;
        for (const auto& c : calls) EXPECT_TRUE(c.value("pending", false)) << tag << c.dump();
    }
    EXPECT_TRUE(program_->running());
}

TEST_F(BridgeTest, AHostilePageLeavesTheProgramRunningAndAnswering) {
    set_root(own_origin() + "/hostile.html");
    program_ = start(telvar_program());
    auto done = wait_report([](const json& r) { return r.value("type", "") == "hostile-done"; }, 180s);
    ASSERT_FALSE(done.is_null()) << program_->stderr_text();
    EXPECT_FALSE(done.contains("crashed")) << done.dump();
    EXPECT_EQ(done["answered"], 3000);
    EXPECT_EQ(done["version"], TELVAR_PROJECT_VERSION);
    EXPECT_TRUE(program_->running());
    // Nothing outside the grants ran: the window kept its title, size and
    // visibility.
    const std::string wid = find_window(program_->pid());
    ASSERT_FALSE(wid.empty()) << program_->stderr_text();
    auto props = window_props(wid);
    EXPECT_EQ(props["title"], "TELVAR");
    EXPECT_EQ(props["width"], "1280");
    EXPECT_EQ(props["mapped"], "1");
}

// A page of another origin makes calls and navigates to the service at
// once: its calls are judged by its own address, not by the next one.
TEST_F(BridgeTest, CallsRacingANavigationToTheServiceAreStillRefused) {
    const std::string service = scenario_url(own_origin(), {{"tag", "landed"}});
    set_root(http_origin() + "/bridge.html?burst=quit_app&count=300&then=" + service);
    program_ = start(telvar_program());
    auto landed = wait_report([](const json& r) { return r.value("type", "") == "ready" && r["tag"] == "landed"; });
    ASSERT_FALSE(landed.is_null()) << program_->stderr_text();
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(program_->running()) << "a racing quit_app was taken as the service's";
}

// Calls that the gate drops, or refuses for their size, cost the program
// nothing of their size: a cross-origin frame posting 60 MB texts with a
// wrong key, the service page posting them with a wrong key too and raw
// bodies of 1 GiB with the right one. The service page's own calls stay
// answered within a second throughout.
TEST_F(BridgeTest, DroppedAndOversizedCallsCostNeitherMemoryNorTime) {
    set_root(own_origin() + "/flood.html?frame=" + other_port_origin() + "/flood-frame.html");
    program_ = start(telvar_program());
    auto done = wait_report([](const json& r) { return r.value("type", "") == "flood-done"; }, 180s);
    ASSERT_FALSE(done.is_null()) << program_->stderr_text();
    ASSERT_FALSE(done.contains("crashed")) << done.dump();
    EXPECT_TRUE(done["frameDone"].get<bool>());
    ASSERT_GE(done["pings"].size(), 10u);
    long slowest = 0;
    for (const auto& p : done["pings"]) {
        EXPECT_EQ(p.value("value", json()), "0.21.0") << p.dump();
        slowest = std::max(slowest, p["ms"].get<long>());
    }
    EXPECT_LT(slowest, 1000) << "a ping waited " << slowest << " ms";
    EXPECT_EQ(done["bodies"], json::array({"invalid body: larger than 64 MiB", "invalid body: larger than 64 MiB",
                                           "invalid body: larger than 64 MiB", "invalid body: larger than 64 MiB"}));
    const long peak = peak_resident_mib(program_->pid());
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 300) << "the program's resident memory peaked at " << peak << " MiB";
    EXPECT_TRUE(program_->running());
}

// A page's calls waiting for their answers are bounded: past the bound the
// page's calls are refused at once, so none waits behind an unbounded queue.
TEST_F(BridgeTest, CallsPastTheBoundOnWaitingCallsAreRefusedAtOnce) {
    set_root(own_origin() + "/burst.html");
    program_ = start(telvar_program());
    auto done = wait_report([](const json& r) { return r.value("type", "") == "burst-done"; }, 180s);
    ASSERT_FALSE(done.is_null()) << program_->stderr_text();
    ASSERT_FALSE(done.contains("crashed")) << done.dump();
    // The page's own scripts may have a call or two waiting already.
    EXPECT_GE(done["answered"].get<int>(), 4090) << done.dump();
    EXPECT_LE(done["answered"].get<int>(), 4096) << done.dump();
    EXPECT_EQ(done["firstRefused"], done["answered"]);
    EXPECT_TRUE(done["inOrder"].get<bool>());
    EXPECT_EQ(done["refused"],
              json::array({"!too many calls at once: 4096 calls of this page are waiting for their answers"}));
    EXPECT_LT(done["settledMs"].get<long>(), 5000) << done.dump();
    EXPECT_LT(done["pingMs"].get<long>(), 1000) << done.dump();
    EXPECT_EQ(done["version"], "0.21.0");
    EXPECT_TRUE(program_->running());
}

// One emit to 2,000 subscriptions of a page costs about one payload, not
// 2,000, and a page's subscriptions are limited.
TEST_F(BridgeTest, AnEmitToManySubscriptionsStaysSmallAndQuick) {
    set_root(own_origin() + "/listeners.html");
    program_ = start(telvar_program());
    auto done = wait_report([](const json& r) { return r.value("type", "") == "listeners-done"; }, 180s);
    ASSERT_FALSE(done.is_null()) << program_->stderr_text();
    ASSERT_FALSE(done.contains("crashed")) << done.dump();
    EXPECT_EQ(done["received"], 2000);
    EXPECT_EQ(done["intact"], 2000);
    EXPECT_LT(done["emitMs"].get<long>(), 1000) << done.dump();
    EXPECT_LT(done["fanOutMs"].get<long>(), 5000) << done.dump();
    EXPECT_LT(done["pingMs"].get<long>(), 1000) << done.dump();
    EXPECT_EQ(done["version"], "0.21.0");
    EXPECT_EQ(done["accepted"], 8000);
    EXPECT_EQ(done["refused"], "too many event listeners: a page may have 10000 at a time");
    const long peak = peak_resident_mib(program_->pid());
    EXPECT_LT(peak, 300) << "the program's resident memory peaked at " << peak << " MiB";
    EXPECT_TRUE(program_->running());
}

// Coordinates from the page become ints only when they are finite and in
// range; anything else is refused with a text naming the argument.
TEST_F(BridgeTest, CoordinatesOutOfRangeAreRefused) {
    struct Case {
        double x;
        double y;
        const char* error;  // nullptr: answered with a monitor
    };
    const char* kX = "invalid args `x` for command `monitor_from_point`: expected a number from -16777216 to 16777216";
    const char* kY = "invalid args `y` for command `monitor_from_point`: expected a number from -16777216 to 16777216";
    const std::vector<Case> cases{
        {0, 0, nullptr},
        {0.5, -0.5, nullptr},
        {16777216, -16777216, nullptr},
        {1e300, -1e300, kX},
        {0, -1e300, kY},
        {16777217, 0, kX},
        {0, -16777217, kY},
        {2147483648.0, 0, kX},
        {1.7976931348623157e308, 0, kX},
    };
    json calls = json::array();
    for (const auto& c : cases) calls.push_back({"plugin:window|monitor_from_point", {{"label", "main"}, {"x", c.x}, {"y", c.y}}});
    auto results = run_calls(own_origin(), calls);
    ASSERT_EQ(results.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(calls[i].dump());
        if (cases[i].error == nullptr) {
            ASSERT_TRUE(results[i].value("ok", false)) << results[i].dump();
            EXPECT_TRUE(results[i]["value"].contains("size")) << results[i].dump();
        } else {
            EXPECT_TRUE(results[i].value("error", std::string()).starts_with(cases[i].error)) << results[i].dump();
        }
    }
    EXPECT_TRUE(program_->running());
}

// Names match as the whole text the page sent: a NUL character inside is
// part of the name, not its end.
TEST_F(BridgeTest, NamesWithANulCharacterAreOtherNames) {
    using namespace std::string_literals;
    const json calls = json::array({
        {"quit_app\0x"s, json::object()},
        {"plugin:app|version\0junk"s, json::object()},
        {"plugin:window|hide\0"s, {{"label", "main"}}},
        {"\0"s, json::object()},
        {"plugin:window|is_visible", {{"label", "main\0"s}}},
        {"plugin:event|listen", {{"event", "tick\0x"s}, {"handler", "__CHANNEL__:1"}}},
        {"plugin:path|join", {{"paths", {"a\0b"s, "c"}}}},
    });
    auto results = run_calls(own_origin(), calls);
    ASSERT_EQ(results.size(), calls.size());
    auto error = [&](std::size_t i) { return results[i].value("error", std::string("(resolved)")); };
    EXPECT_EQ(error(0), "Command quit_app\0x not found"s);
    EXPECT_EQ(error(1), "Command plugin:app|version\0junk not allowed by ACL"s);
    EXPECT_EQ(error(2), "Command plugin:window|hide\0 not allowed by ACL"s);
    EXPECT_EQ(error(3), "Command \0 not found"s);
    EXPECT_EQ(error(4), "window not found: main\0"s);
    EXPECT_NE(error(5).find("event names must be non-empty"), std::string::npos) << error(5);
    EXPECT_EQ(results[6]["value"], "a\0b/c"s);
    EXPECT_TRUE(program_->running());
    const std::string wid = find_window(program_->pid());
    ASSERT_FALSE(wid.empty()) << program_->stderr_text();
    EXPECT_EQ(window_props(wid)["mapped"], "1") << "the window was hidden";
}

}  // namespace
}  // namespace telvar::test
