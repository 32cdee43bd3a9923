// Web notifications of the service's pages through the real program, as a
// freedesktop Notifications server on the test's private bus receives them.
#include <filesystem>
#include <fstream>
#include <thread>

#include "program_fixture.hpp"

namespace telvar::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Runs the real program against a fake notification server and compares what the page reports with
// the JSON lines the server prints. A test that needs the server starts it first, then loads a
// page whose query names the cases to run, and then reads the server's lines. Reading a line
// consumes it, so the helpers and tests that read share one stream and a line is seen once. Some
// tests also play the user, by clicking or dismissing a notification, and check the window and the
// page's events afterwards.
const std::string kServer = std::string(TELVAR_TEST_SUPPORT_DIR) + "/fake_notifications.py";

class NotificationTest : public ProgramTest {
protected:
    // Call this before the program starts. It returns once the server has printed "ready", so the
    // first notification cannot come before the server is listening. The server gets the program's
    // environment, which puts both on the same bus. That line is used up here, so whatever is read
    // later comes from calls.
    void start_server(const std::vector<std::string>& args = {}) {
        std::vector<std::string> argv{"/usr/bin/python3", kServer};
        argv.insert(argv.end(), args.begin(), args.end());
        SpawnOptions options = command(argv);
        options.env = program_env();
        server_fake_ = std::make_unique<ChildProcess>(options);
        ASSERT_EQ(server_fake_->read_line().value_or("<nothing>"), "ready") << server_fake_->stderr_text();
    }

    // Runs the named cases of pages/notify.html and returns each case's
    // report by name.
    std::map<std::string, json> run_cases(const std::string& cases, const std::string& origin = "",
                                          std::map<std::string, std::optional<std::string>> env = {}) {
        // The root is set before the start because the program loads it as its first page. An
        // empty origin leaves a plain path on the usual test server; a full origin sends the
        // program's page elsewhere.
        set_root(origin + "/notify.html?cases=" + cases);
        program_ = start(telvar_program(), {}, std::move(env));
        auto done = wait_report([](const json& r) { return r.value("type", "") == "cases-done"; });
        // This is an EXPECT, as ASSERT cannot be used in a function that returns a value. After a
        // time-out the map still comes back, with the cases that did report.
        EXPECT_FALSE(done.is_null()) << "the cases did not finish: " << program_->stderr_text();
        std::map<std::string, json> by_name;
        for (const auto& r : reports_of("case")) by_name[r.value("name", "")] = r;
        return by_name;
    }

    // Notify calls the server printed, by summary, until each of
    // `summaries` arrived (their order on the bus is not fixed).
    std::map<std::string, json> calls_until(const std::vector<std::string>& summaries) {
        std::map<std::string, json> calls;
        // True while at least one wanted summary is absent. Calls with other summaries stay in the
        // map too, so a test can compare its size to notice an unexpected one.
        auto missing = [&] {
            for (const auto& s : summaries)
                if (!calls.count(s)) return true;
            return false;
        };
        while (missing()) {
            auto line = server_fake_->read_line();
            // No line means the server fell silent or ended; the map is then returned incomplete
            // and the caller's checks fail.
            if (!line) break;
            // With exceptions off, text that is not JSON parses to a discarded value, which is no
            // object and is skipped.
            auto call = json::parse(*line, nullptr, false);
            if (call.is_object()) calls[call.value("summary", "")] = call;
        }
        return calls;
    }

    // Plays the user on the fake server (Click, Dismiss).
    void control(const std::string& method, const std::vector<std::string>& args) const {
        std::vector<std::string> argv{"/usr/bin/gdbus", "call", "--session", "--dest", "org.freedesktop.Notifications",
                                      "--object-path", "/org/freedesktop/Notifications", "--method",
                                      "org.telvar.TestControl." + method};
        // gdbus takes the method's arguments after its name, in order, so they go last.
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = run_tool(argv);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // Members are destroyed in reverse order, so the program goes away before the server it talks
    // to.
    std::unique_ptr<ChildProcess> server_fake_;
    std::unique_ptr<ChildProcess> program_;
};

TEST_F(NotificationTest, EachNotificationIsOneNotifyCall) {
    start_server();
    auto cases = run_cases("alice,empty,icon,sound,last");
    for (const auto& name : {"alice", "empty", "icon", "sound", "last"}) EXPECT_TRUE(cases[name]["ok"]) << name;
    auto calls = calls_until({"Alice", "TELVAR", "Icon", "Sound", "Last"});
    // The map is keyed by summary, so five entries mean five different summaries and no sixth one
    // read along the way.
    ASSERT_EQ(calls.size(), 5u) << program_->stderr_text();

    const json entry = {{"desktop-entry", "com.telvar.app"}};
    const json& alice = calls["Alice"];
    EXPECT_EQ(alice["app_name"], "telvar");
    // In the Notifications protocol 0 means a new notification rather than the replacement of an
    // earlier one.
    EXPECT_EQ(alice["replaces_id"], 0);
    EXPECT_EQ(alice["app_icon"], "com.telvar.app") << "the icon name the packages install";
    EXPECT_EQ(alice["body"], "hi");
    // Actions alternate key and label: "default" is the key servers invoke for a click on the
    // notification itself, "Open" its label.
    EXPECT_EQ(alice["actions"], json({"default", "Open"}));
    // The whole object is compared, so an additional hint would fail here as well.
    EXPECT_EQ(alice["hints"], entry);
    EXPECT_EQ(alice["hint_types"], json({{"desktop-entry", "String"}}));
    // -1 leaves the time on screen to the server.
    EXPECT_EQ(alice["expire_timeout"], -1);

    // No title: the product name, and an empty body.
    ASSERT_TRUE(calls.count("TELVAR"));
    EXPECT_EQ(calls["TELVAR"]["body"], "");
    EXPECT_EQ(calls["TELVAR"]["app_icon"], "com.telvar.app");

    EXPECT_EQ(calls["Icon"]["app_icon"], "mail-unread");
    EXPECT_EQ(calls["Icon"]["hints"], entry);

    EXPECT_EQ(calls["Sound"]["hints"], json({{"sound-name", "message-new-instant"}, {"desktop-entry", "com.telvar.app"}}));
    EXPECT_EQ(calls["Sound"]["hint_types"]["sound-name"], "String");
    EXPECT_TRUE(program_->running());
}

// An AppImage is in no icon theme: the servers get the icon file inside it.
TEST_F(NotificationTest, FromAnAppImageTheIconIsTheImagesFile) {
    start_server();
    // Stands in for a mounted AppImage, whose root the APPDIR variable names. The file is in place
    // before the program starts; its content is no real image, since the test compares just the
    // path.
    const std::string appdir = home_->path() + "/appdir";
    const std::string icon = appdir + "/usr/share/icons/hicolor/256x256/apps/com.telvar.app.png";
    std::filesystem::create_directories(std::filesystem::path(icon).parent_path());
    std::ofstream(icon) << "png";
    auto cases = run_cases("alice,icon", "", {{"APPDIR", appdir}});
    auto calls = calls_until({"Alice", "Icon"});
    EXPECT_EQ(calls["Alice"]["app_icon"], icon);
    EXPECT_EQ(calls["Icon"]["app_icon"], "mail-unread") << "the page's own icon stays";
}

TEST_F(NotificationTest, TheShimBehavesAsTheWebPlatformInterface) {
    start_server();
    auto cases = run_cases("frozen,readonly,request,settled,notProvided,last");

    const json& frozen = cases["frozen"]["value"];
    EXPECT_EQ(frozen["title"], "Frozen");
    EXPECT_EQ(frozen["body"], "kept");
    EXPECT_EQ(frozen["frozen"], true);
    EXPECT_EQ(frozen["threw"], "TypeError") << "a strict-mode write to the frozen record throws";
    EXPECT_EQ(frozen["ownKeys"], json::array()) << "the returned object's members live on its prototype";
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

    // The page reports an object from command name to error text, so the expected text is built
    // from each key.
    for (const auto& [name, text] : cases["notProvided"]["value"].items())
        EXPECT_EQ(text, "Command " + name + " not found");

    auto calls = calls_until({"Frozen", "Frozen again", "Last"});
    EXPECT_TRUE(calls.count("Frozen"));
    EXPECT_TRUE(calls.count("Frozen again"));
    // The message after << is evaluated only when the check fails, so element 0 exists whenever it
    // is read.
    EXPECT_TRUE(reports_of("page-error").empty()) << reports_of("page-error")[0].dump();
}

TEST_F(NotificationTest, TheObjectHasReadOnlyFieldsAndCloses) {
    start_server();
    auto cases = run_cases("fields,closeit,replace,last");
    const json& fields = cases["fields"]["value"];
    EXPECT_EQ(fields["title"], "Fields");
    EXPECT_EQ(fields["body"], "b");
    EXPECT_EQ(fields["tag"], "t1");
    EXPECT_EQ(fields["icon"], "mail-unread");
    // The nested braces make an object whose "k" is the array [1, 2].
    EXPECT_EQ(fields["data"], json({{"k", {1, 2}}}));
    EXPECT_EQ(fields["threw"], "TypeError") << "the fields are read-only";
    EXPECT_EQ(fields["isTarget"], true);
    EXPECT_EQ(fields["hasClose"], "function");
    EXPECT_EQ(fields["ownKeys"], json::array());
    EXPECT_EQ(fields["proto"], true);
    EXPECT_EQ(cases["closeit"]["value"], "closed") << cases["closeit"].dump();
    EXPECT_EQ(cases["replace"]["value"], "ok") << cases["replace"].dump();

    std::map<std::string, json> calls;
    std::optional<std::uint32_t> closed;
    // calls_until does not fit here, because a close is printed as a line with "closed" and no
    // summary. The loop needs both the "Last" call and the closed id, in whichever order they
    // come, and gives up after ten seconds without a line.
    while (!calls.count("Last") || !closed) {
        auto line = server_fake_->read_line(10s);
        if (!line) break;
        auto call = json::parse(*line, nullptr, false);
        if (call.contains("closed")) closed = call["closed"].get<std::uint32_t>();
        else if (call.is_object()) calls[call.value("summary", "")] = call;
    }
    ASSERT_TRUE(closed) << "close() never reached the server";
    // The server gives out the ids, so they are compared with each other and not with fixed
    // numbers.
    EXPECT_EQ(*closed, calls["Close me"]["id"]);
    EXPECT_EQ(calls["Chat two"]["replaces_id"], calls["Chat one"]["id"]) << "the same tag replaces";
    EXPECT_EQ(calls["Chat one"]["replaces_id"], 0);
    EXPECT_EQ(calls["Fields"]["replaces_id"], 0);
}

TEST_F(NotificationTest, AClickShowsTheHiddenWindowAndReachesThePage) {
    start_server();
    // run_cases would wait for "cases-done", which this page sends after the click and the
    // dismissal that follow below. So the program is started by hand and the test waits for
    // "shown" instead.
    set_root("/notify.html?cases=clickme");
    program_ = start(telvar_program());
    const std::string wid = find_window(program_->pid());
    ASSERT_FALSE(wid.empty()) << program_->stderr_text();
    ASSERT_FALSE(wait_report([](const json& r) { return r.value("type", "") == "shown"; }, 30s).is_null())
        << program_->stderr_text();
    // With no line the fallback parses to JSON null, and the next check fails cleanly where empty
    // text would make the parser throw.
    auto call = json::parse(server_fake_->read_line(10s).value_or("null"));
    ASSERT_TRUE(call.is_object());
    const std::string id = std::to_string(call["id"].get<std::uint32_t>());
    // The window must be hidden first, or "mapped" would already be 1 and the click would prove
    // nothing.
    ASSERT_TRUE(hide_window(wid));

    control("Click", {id, "test-token"});
    EXPECT_TRUE(wait_window_prop(wid, "mapped", "1")) << "a click brings the window back";
    control("Dismiss", {id});
    auto done = wait_report([](const json& r) { return r.value("type", "") == "cases-done"; }, 20s);
    ASSERT_FALSE(done.is_null()) << "the page never heard close";
    auto cases = reports_of("case");
    ASSERT_EQ(cases.size(), 1u);
    // Arrays compare in order, so this also fixes the sequence: show, then the listener before
    // onclick, then close.
    EXPECT_EQ(cases[0]["value"]["seen"], json({"show:show:true", "listener-click", "onclick", "close"}));
}

TEST_F(NotificationTest, AServerThatNeverAnswersHoldsUpNoOtherCommand) {
    start_server({"--hang"});
    auto cases = run_cases("flood");
    const json& flood = cases["flood"]["value"];
    ASSERT_TRUE(cases["flood"]["ok"]) << cases["flood"].dump();
    // Before, each call held a pool thread for its time-out: the answers
    // waited many seconds. A second, generous for a busy machine.
    EXPECT_LT(flood["took"].get<int>(), 2500) << "five window-state calls behind sixty hung notifications";
    EXPECT_TRUE(flood["answer"].is_string());
    EXPECT_TRUE(flood["direct"].is_null()) << "the page is told success";
    // The page sends 60 and 32 may be in flight, so 28 fail at once.
    EXPECT_EQ(flood["errors"], 60 - 32) << "those beyond the calls in flight are dropped";
    // Counts the printed lines that have a "hung" member, each adding 1, until a second passes
    // without a line.
    int hung = 0;
    while (auto line = server_fake_->read_line(1s)) hung += json::parse(*line, nullptr, false).contains("hung");
    EXPECT_EQ(hung, 32) << "at most 32 calls wait for the server";
    EXPECT_TRUE(program_->running());
}

TEST_F(NotificationTest, AKnownMemberOfTheWrongTypeFailsTheCommandQuietly) {
    start_server();
    auto cases = run_cases("wrongType,last");
    const json& wrong = cases["wrongType"]["value"];
    EXPECT_TRUE(wrong["thrown"].is_null()) << "the constructor reports nothing to the page";
    EXPECT_EQ(wrong["direct"], "invalid args `title` for command `notify`: expected a string, found an integer");
    // Waiting for "Last", a valid notification, gives the refused one time to show up: reading
    // goes on until it arrives, and anything read before it would be in the map.
    auto calls = calls_until({"Last"});
    EXPECT_FALSE(calls.count("Wrong")) << "a refused notification reaches no server";
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_TRUE(reports_of("page-error").empty());
}

TEST_F(NotificationTest, PagesOfOtherOriginsNotifyNobody) {
    start_server();
    // The port is part of an origin, so the same host on the second port is a different origin to
    // the program.
    auto cases = run_cases("settled,alice,request", "https://127.0.0.1:" + std::to_string(second_port_));
    EXPECT_EQ(cases["settled"]["value"]["later"], "default") << "a refused check leaves the permission alone";
    EXPECT_TRUE(cases["alice"]["ok"]) << "the constructor still returns";
    EXPECT_EQ(cases["request"]["error"], "Command plugin:notification|request_permission not allowed by ACL");
    // "ready" was already read by start_server, so any line here would be a call that got through.
    EXPECT_FALSE(server_fake_->read_line(500ms)) << "no notification reached the server";
}

TEST_F(NotificationTest, WithoutAServerThePageSeesNoError) {
    // No start_server here: nothing answers for the notification service, yet the constructor and
    // the permission answers must be the same as with one.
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
