// Web notifications of the service's pages through the real program, as a
// freedesktop Notifications server on the test's private bus receives them.
#include <thread>

#include "program_fixture.hpp"

namespace telvar::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kServer = std::string(TELVAR_TEST_SUPPORT_DIR) + "/fake_notifications.py";

class NotificationTest : public ProgramTest {
protected:
    void start_server() {
        SpawnOptions options = command({"/usr/bin/python3", kServer});
        options.env = program_env();
        server_fake_ = std::make_unique<ChildProcess>(options);
        ASSERT_EQ(server_fake_->read_line().value_or("<nothing>"), "ready") << server_fake_->stderr_text();
    }

    // Runs the named cases of pages/notify.html and returns each case's
    // report by name.
    std::map<std::string, json> run_cases(const std::string& cases, const std::string& origin = "") {
        set_root(origin + "/notify.html?cases=" + cases);
        program_ = start(telvar_program());
        auto done = wait_report([](const json& r) { return r.value("type", "") == "cases-done"; });
        EXPECT_FALSE(done.is_null()) << "the cases did not finish: " << program_->stderr_text();
        std::map<std::string, json> by_name;
        for (const auto& r : reports_of("case")) by_name[r.value("name", "")] = r;
        return by_name;
    }

    // Notify calls the server printed, by summary, until each of
    // `summaries` arrived (their order on the bus is not fixed).
    std::map<std::string, json> calls_until(const std::vector<std::string>& summaries) {
        std::map<std::string, json> calls;
        auto missing = [&] {
            for (const auto& s : summaries)
                if (!calls.count(s)) return true;
            return false;
        };
        while (missing()) {
            auto line = server_fake_->read_line();
            if (!line) break;
            auto call = json::parse(*line, nullptr, false);
            if (call.is_object()) calls[call.value("summary", "")] = call;
        }
        return calls;
    }

    std::unique_ptr<ChildProcess> server_fake_;
    std::unique_ptr<ChildProcess> program_;
};

TEST_F(NotificationTest, EachNotificationIsOneNotifyCall) {
    start_server();
    auto cases = run_cases("alice,empty,icon,sound,last");
    for (const auto& name : {"alice", "empty", "icon", "sound", "last"}) EXPECT_TRUE(cases[name]["ok"]) << name;
    auto calls = calls_until({"Alice", "TELVAR", "Icon", "Sound", "Last"});
    ASSERT_EQ(calls.size(), 5u) << program_->stderr_text();

    const json& alice = calls["Alice"];
    EXPECT_EQ(alice["app_name"], "telvar");
    EXPECT_EQ(alice["replaces_id"], 0);
    EXPECT_EQ(alice["app_icon"], "telvar");
    EXPECT_EQ(alice["body"], "hi");
    EXPECT_EQ(alice["actions"], json::array());
    EXPECT_EQ(alice["hints"], json::object());
    EXPECT_EQ(alice["expire_timeout"], -1);

    // No title: the product name, and an empty body.
    ASSERT_TRUE(calls.count("TELVAR"));
    EXPECT_EQ(calls["TELVAR"]["body"], "");
    EXPECT_EQ(calls["TELVAR"]["app_icon"], "telvar");

    EXPECT_EQ(calls["Icon"]["app_icon"], "mail-unread");
    EXPECT_EQ(calls["Icon"]["hints"], json::object());

    EXPECT_EQ(calls["Sound"]["hints"], json({{"sound-name", "message-new-instant"}}));
    EXPECT_EQ(calls["Sound"]["hint_types"], json({{"sound-name", "String"}}));
    EXPECT_TRUE(program_->running());
}

TEST_F(NotificationTest, TheShimBehavesAsTheWebPlatformInterface) {
    start_server();
    auto cases = run_cases("frozen,readonly,request,settled,notProvided,last");

    const json& frozen = cases["frozen"]["value"];
    EXPECT_EQ(frozen["title"], "Frozen");
    EXPECT_EQ(frozen["body"], "kept");
    EXPECT_EQ(frozen["frozen"], true);
    EXPECT_EQ(frozen["threw"], "TypeError") << "a strict-mode write to the frozen record throws";
    EXPECT_EQ(frozen["ownKeys"], json::array()) << "the returned object has nothing of its own";
    EXPECT_EQ(frozen["again"], "ok") << "a frozen record passed again does not break the constructor";

    const json& readonly = cases["readonly"]["value"];
    EXPECT_EQ(readonly["threw"], "Error");
    EXPECT_EQ(readonly["message"], "Readonly property");
    EXPECT_EQ(readonly["enumerable"], true);
    EXPECT_NE(readonly["permission"], "denied");

    EXPECT_EQ(cases["request"]["value"], json({{"answer", "granted"}, {"permission", "granted"}}));

    const json& settled = cases["settled"]["value"];
    EXPECT_EQ(settled["initial"], "default") << "the start-up check has not answered before the page's first script";
    EXPECT_EQ(settled["later"], "granted");

    for (const auto& [name, text] : cases["notProvided"]["value"].items())
        EXPECT_EQ(text, "Command " + name + " not found");

    auto calls = calls_until({"Frozen", "Frozen again", "Last"});
    EXPECT_TRUE(calls.count("Frozen"));
    EXPECT_TRUE(calls.count("Frozen again"));
    EXPECT_TRUE(reports_of("page-error").empty()) << reports_of("page-error")[0].dump();
}

TEST_F(NotificationTest, AKnownMemberOfTheWrongTypeFailsTheCommandQuietly) {
    start_server();
    auto cases = run_cases("wrongType,last");
    const json& wrong = cases["wrongType"]["value"];
    EXPECT_TRUE(wrong["thrown"].is_null()) << "the constructor reports nothing to the page";
    EXPECT_EQ(wrong["direct"], "invalid args `title` for command `notify`: expected a string, found an integer");
    auto calls = calls_until({"Last"});
    EXPECT_FALSE(calls.count("Wrong")) << "a refused notification reaches no server";
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_TRUE(reports_of("page-error").empty());
}

TEST_F(NotificationTest, PagesOfOtherOriginsNotifyNobody) {
    start_server();
    auto cases = run_cases("settled,alice,request", "https://127.0.0.1:" + std::to_string(second_port_));
    EXPECT_EQ(cases["settled"]["value"]["later"], "default") << "a refused check leaves the permission alone";
    EXPECT_TRUE(cases["alice"]["ok"]) << "the constructor still returns";
    EXPECT_EQ(cases["request"]["error"], "Command plugin:notification|request_permission not allowed by ACL");
    EXPECT_FALSE(server_fake_->read_line(500ms)) << "no notification reached the server";
}

TEST_F(NotificationTest, WithoutAServerThePageSeesNoError) {
    auto cases = run_cases("alice,request,settled");
    EXPECT_TRUE(cases["alice"]["ok"]);
    EXPECT_EQ(cases["request"]["value"]["answer"], "granted");
    EXPECT_EQ(cases["settled"]["value"]["later"], "granted");
    std::this_thread::sleep_for(500ms);  // room for a late error to surface; none may
    EXPECT_TRUE(reports_of("page-error").empty());
    EXPECT_TRUE(program_->running()) << program_->stderr_text();
}

}  // namespace
}  // namespace telvar::test
