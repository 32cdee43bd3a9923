// Links of the program's own scheme through the real program and a real
// page: which command line gives which current link, a later start's link
// reaching the running instance, the relay of later announcements, and
// the refused registration commands.
#include <filesystem>
#include <thread>

#include "program_fixture.hpp"

namespace telvar::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const json kGetCurrent = {"plugin:deep-link|get_current", json::object()};

class DeepLinkProgramTest : public OwnDisplayProgramTest {
protected:
    // Starts the program with `args` on a scenario page and returns the
    // reports of the page's calls.
    std::vector<json> run_calls(const std::vector<std::string>& args, const json& calls, const std::string& tag,
                                std::vector<std::pair<std::string, std::string>> extra = {}) {
        std::vector<std::pair<std::string, std::string>> params{{"tag", tag}, {"calls", calls.dump()}};
        for (auto& p : extra) params.push_back(std::move(p));
        set_root(scenario_url(own_origin(), params));
        program_ = start(telvar_program(), args);
        auto done = wait_report(
            [&](const json& r) { return r.value("type", "") == "calls-done" && r.value("tag", "") == tag; });
        EXPECT_FALSE(done.is_null()) << "the scenario did not finish: " << program_->stderr_text();
        return reports_of("call", tag);
    }

    std::unique_ptr<ChildProcess> program_;
};

struct StartCase {
    std::string name;
    std::vector<std::string> args;
    json current;
};

TEST_F(DeepLinkProgramTest, OnlyASoleLinkOfTheOwnSchemeBecomesTheCurrentLink) {
    const std::vector<StartCase> cases = {
        {"link", {"telvar://a/b"}, json::array({"telvar://a/b"})},
        {"upper-case scheme", {"TELVAR://a/b"}, json::array({"telvar://a/b"})},
        {"link and another argument", {"telvar://a/b", "extra"}, nullptr},
        {"https address", {"https://127.0.0.1/a/b"}, nullptr},
        {"file name", {"notes.txt"}, nullptr},
        {"file path", {"/tmp/notes.txt"}, nullptr},
        {"no argument", {}, nullptr},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        // Asked twice: reading does not consume the link.
        auto results = run_calls(c.args, json::array({kGetCurrent, kGetCurrent}), "case" + std::to_string(i));
        ASSERT_EQ(results.size(), 2u) << program_->stderr_text();
        for (const auto& r : results) {
            EXPECT_TRUE(r.value("ok", false)) << r.dump();
            EXPECT_EQ(r["value"], c.current) << r.dump();
        }
        EXPECT_TRUE(program_->running());
        // Ends this instance (the bus drops its name) before the next start.
        program_.reset();
    }
}

TEST_F(DeepLinkProgramTest, ALinkGivenToALaterStartReachesTheRunningInstanceAsAStartLinkDoes) {
    std::vector<std::pair<std::string, std::string>> params{
        {"tag", "p"}, {"poll", "plugin:deep-link|get_current"}, {"listen", json::array({"deep-link"}).dump()}};
    set_root(scenario_url(own_origin(), params));
    program_ = start(telvar_program(), {"telvar://first"});
    const std::string wid = find_window(program_->pid());
    ASSERT_FALSE(wid.empty()) << program_->stderr_text();
    ASSERT_FALSE(wait_report([](const json& r) { return r.value("type", "") == "listen"; }).is_null())
        << program_->stderr_text();
    ASSERT_TRUE(hide_window(wid));

    // What reached the page: the "deep-link" events (their payloads parsed)
    // and the latest answer of get_current.
    auto events = [&] {
        std::vector<json> links;
        for (const auto& e : reports_of("event", "p"))
            links.push_back(json::parse(e["payload"].get<std::string>(), nullptr, false));
        return links;
    };
    auto wait_current = [&](const json& expected) {
        return !wait_report(
                    [&](const json&) {
                        auto polls = reports_of("poll", "p");
                        return !polls.empty() && polls.back()["value"] == expected;
                    },
                    15s)
                    .is_null();
    };

    // A later start of this build (org.freedesktop.Application.Open).
    auto second = start(telvar_program(), {"TELVAR://second/1"});
    EXPECT_EQ(second->wait_exit(10s), 0) << second->stderr_text();
    EXPECT_TRUE(wait_window_prop(wid, "mapped", "1")) << "the running instance did not come forward";
    EXPECT_TRUE(wait_current(json::array({"telvar://second/1"}))) << reports().dump();

    // A later start of an older build speaks ExecuteCallback only; its
    // argument vector carries the link.
    auto old = run_tool({"/usr/bin/gdbus", "call", "--session", "--dest", "com.telvar.app.SingleInstance",
                         "--object-path", "/com/telvar/app/SingleInstance", "--method",
                         "org.SingleInstance.DBus.ExecuteCallback", "['/usr/bin/telvar', 'telvar://third']", "/"});
    EXPECT_EQ(old.status, 0) << old.err;
    EXPECT_TRUE(wait_current(json::array({"telvar://third"}))) << reports().dump();

    // Neither a command line of several arguments nor another scheme is a link.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"telvar://x", "--more"}, std::vector<std::string>{"https://example.com/"}}) {
        auto other = start(telvar_program(), args);
        EXPECT_EQ(other->wait_exit(10s), 0) << other->stderr_text();
    }
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(wait_current(json::array({"telvar://third"}))) << reports().dump();
    EXPECT_EQ(events(), (std::vector<json>{json::array({"telvar://second/1"}), json::array({"telvar://third"})}))
        << reports().dump();
    EXPECT_EQ(count_reports("ready"), 1) << "the page was loaded again";
}

TEST_F(DeepLinkProgramTest, AnAnnouncementAfterSetUpReachesThePageAsAJsonString) {
    const json calls = json::array(
        {{"plugin:event|emit", {{"event", "deep-link://new-url"}, {"payload", json::array({"telvar://x"})}}}});
    // The start link is announced before anyone listens: only the later
    // announcement reaches the page.
    auto results = run_calls({"telvar://start"}, calls, "relay", {{"listen", json::array({"deep-link"}).dump()}});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].value("ok", false)) << results[0].dump();
    ASSERT_FALSE(wait_report([](const json& r) { return r.value("type", "") == "event"; }).is_null())
        << "the announcement never reached the page: " << reports().dump();
    std::this_thread::sleep_for(500ms);

    const auto events = reports_of("event", "relay");
    ASSERT_EQ(events.size(), 1u) << reports().dump();
    EXPECT_EQ(events[0]["event"], "deep-link");
    ASSERT_TRUE(events[0]["payload"].is_string()) << events[0].dump();
    EXPECT_EQ(json::parse(events[0]["payload"].get<std::string>(), nullptr, false), json::array({"telvar://x"}))
        << events[0].dump();
}

TEST_F(DeepLinkProgramTest, RegistrationCommandsAreRefusedAndWriteNothingToTheDesktop) {
    const std::vector<std::string> names = {"register", "unregister", "is_registered"};
    json calls = json::array();
    for (const auto& name : names) calls.push_back({"plugin:deep-link|" + name, {{"protocol", "telvar"}}});
    auto results = run_calls({}, calls, "reg");
    ASSERT_EQ(results.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(results[i].value("error", std::string("(resolved)")),
                  "Command plugin:deep-link|" + names[i] + " not allowed by ACL");
    EXPECT_TRUE(program_->running());

    // The program keeps to its own directories under the XDG data and
    // configuration homes: no desktop entry (data/applications), no MIME
    // association (mimeapps.list), nothing beside them; and no desktop entry
    // anywhere else in the home.
    std::vector<std::string> written;
    for (const char* dir : {"/config", "/data"}) {
        const std::filesystem::path base = home_->path() + dir;
        for (const auto& entry : std::filesystem::directory_iterator(base))
            if (entry.path().filename() != "com.telvar.app") written.push_back(entry.path().string());
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home_->path())) {
        const auto name = entry.path().filename().string();
        if (entry.path().extension() == ".desktop" || name == "mimeapps.list" || name == "defaults.list")
            written.push_back(entry.path().string());
    }
    EXPECT_TRUE(written.empty()) << testing::PrintToString(written);
}

}  // namespace
}  // namespace telvar::test
