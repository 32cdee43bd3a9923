// Camera and microphone for the service's page in the real program, on
// WebKit's mock capture devices: the dialog asks once (answered with real
// key presses), the answer is kept for the next start, and pages of another
// origin and sub-frames are refused without a dialog.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "program_fixture.hpp"

namespace telvar::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Drives the program from outside, as a user would: xdotool finds its windows and sends keys,
// while the pages report the outcome of their capture requests to the fixture. A test sets the
// root page, starts the program, answers the dialog if one is due and then waits for the page's
// "media" report. Calling quit() before reading the answers file or starting again ensures that
// the first process has ended. Reports pile up over the starts of one test, so a second start's
// result is found by its index.
class CallsProgramTest : public OwnDisplayProgramTest {
protected:
    std::string answers_file() const { return home_->path() + "/config/com.telvar.app/media-permissions.json"; }

    // Refreshes both program_ and wid_, because dialogs() tells dialogs from the main window by
    // wid_ alone. A failed ASSERT ends only this helper, not the test that called it.
    void start_program() {
        program_ = start(telvar_program(), {}, {{"TELVAR_TEST_MOCK_CAPTURE_DEVICES", "1"}});
        wid_ = find_window(program_->pid());
        ASSERT_FALSE(wid_.empty()) << program_->stderr_text();
    }

    // The program's visible windows other than the main one.
    std::vector<std::string> dialogs() const {
        // With --all a window must meet every condition. The name pattern "." matches any
        // character, so a window without a title is not found.
        auto r = run_tool({"/usr/bin/xdotool", "search", "--all", "--pid", std::to_string(program_->pid()),
                           "--onlyvisible", "--name", "."});
        // Status 1 with no output is "none found".
        if (!r.ok() && !(r.status == 1 && r.out.empty())) ADD_FAILURE() << r.failure();
        std::vector<std::string> found;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty() && line != wid_) found.push_back(line);
        return found;
    }

    // Looks at least once, then every 100 ms until the deadline. Returns an empty string if no
    // dialog appeared, which callers must check before using the id.
    std::string wait_dialog() const {
        const auto end = std::chrono::steady_clock::now() + kWaitDeadline;
        do {
            auto found = dialogs();
            if (!found.empty()) return found.front();
            std::this_thread::sleep_for(100ms);
        } while (std::chrono::steady_clock::now() < end);
        return "";
    }

    std::string window_name(const std::string& wid) const {
        auto r = run_tool({"/usr/bin/xdotool", "getwindowname", wid});
        if (!r.ok()) ADD_FAILURE() << r.failure();
        std::string name = r.out;
        while (!name.empty() && name.back() == '\n') name.pop_back();
        return name;
    }

    // Presses the dialog button's mnemonic (Alt+A allows, Alt+D denies).
    void answer(const std::string& dialog, const std::string& key) const {
        // The key goes to whichever window has the focus, so --sync has to wait for the dialog to
        // gain it first.
        auto r = run_tool({"/usr/bin/xdotool", "windowfocus", "--sync", dialog, "key", "--clearmodifiers", key});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    json wait_media(const std::string& tag = "main", std::size_t after = 0) const {
        return wait_report(
            [&](const json& r) {
                return r.value("type", "") == "media" && r.value("tag", "") == tag &&
                       reports_of("media", "").size() > after;
            });
    }

    // The n-th "media" report of `tag` (0-based), or null.
    json media(std::size_t n, const std::string& tag = "main") const {
        // seen advances only on reports with the right tag, because && skips the increment
        // otherwise. With n = 1 and the tags main, same, main, the first is passed over, the
        // second is not counted and the third is returned.
        std::size_t seen = 0;
        for (const auto& r : reports_of("media"))
            if (r.value("tag", "") == tag && seen++ == n) return r;
        return nullptr;
    }
    json wait_nth_media(std::size_t n, const std::string& tag = "main") const {
        // The predicate ignores the report it is handed and searches the whole list again, so a
        // report that came earlier counts too. The result is then read afresh, and is null if the
        // wait ended without it.
        wait_report([&](const json&) { return !media(n, tag).is_null(); });
        return media(n, tag);
    }

    void quit() {
        auto r = run_tool({"/usr/bin/xdotool", "windowfocus", "--sync", wid_, "key", "--clearmodifiers", "ctrl+q"});
        ASSERT_EQ(r.status, 0) << r.err;
        // Waiting for the exit matters as much as the status: the tests read the answers file
        // right after this.
        ASSERT_EQ(program_->wait_exit(), 0) << program_->stderr_text();
    }

    std::unique_ptr<ChildProcess> program_;
    std::string wid_;
};

TEST_F(CallsProgramTest, AllowGivesTheStreamAndTheNextStartDoesNotAskAgain) {
    set_root("/media.html?audio&video");
    start_program();
    const std::string dialog = wait_dialog();
    ASSERT_FALSE(dialog.empty()) << "no dialog asked: " << reports().dump() << program_->stderr_text();
    EXPECT_EQ(window_name(dialog), "TELVAR wants to use your microphone and camera");
    answer(dialog, "alt+a");
    json got = wait_nth_media(0);
    ASSERT_FALSE(got.is_null()) << reports().dump() << program_->stderr_text();
    EXPECT_EQ(got["ok"], true) << got.dump();
    EXPECT_EQ(got["kinds"], json({"audio", "video"}));
    EXPECT_EQ(got["before"]["camera"], "prompt");
    EXPECT_TRUE(dialogs().empty());
    quit();
    const json expected = {{own_origin(), {{"microphone", "allow"}, {"camera", "allow"}}}};
    // With exceptions off, unreadable text parses to a discarded value that equals nothing, so the
    // comparison fails instead of throwing.
    EXPECT_EQ(json::parse(read_file(answers_file()), nullptr, false), expected);

    start_program();
    // Index 1, since the first start's report is still in the list as number 0.
    got = wait_nth_media(1);
    ASSERT_FALSE(got.is_null()) << reports().dump() << program_->stderr_text();
    EXPECT_EQ(got["ok"], true) << got.dump();
    EXPECT_EQ(got["before"]["camera"], "granted");
    EXPECT_EQ(got["before"]["microphone"], "granted");
    EXPECT_TRUE(dialogs().empty()) << "a remembered answer must not ask again";
}

TEST_F(CallsProgramTest, DenyRejectsAndTheNextStartRejectsWithoutAsking) {
    set_root("/media.html?audio");
    start_program();
    const std::string dialog = wait_dialog();
    ASSERT_FALSE(dialog.empty()) << program_->stderr_text();
    EXPECT_EQ(window_name(dialog), "TELVAR wants to use your microphone");
    answer(dialog, "alt+d");
    json got = wait_nth_media(0);
    ASSERT_FALSE(got.is_null()) << reports().dump();
    EXPECT_EQ(got["ok"], false);
    EXPECT_EQ(got["error"], "NotAllowedError") << got.dump();
    quit();
    // The camera was not asked for, so it must have no entry.
    EXPECT_EQ(json::parse(read_file(answers_file()), nullptr, false),
              json({{own_origin(), {{"microphone", "deny"}}}}));

    // Asking for the camera too: the microphone's "deny" answers it all.
    set_root("/media.html?audio&video");
    start_program();
    got = wait_nth_media(1);
    ASSERT_FALSE(got.is_null()) << reports().dump();
    EXPECT_EQ(got["error"], "NotAllowedError");
    // WebKit itself reports a denied camera or microphone as "prompt" to
    // pages; it never says granted.
    EXPECT_NE(got["before"]["microphone"], "granted");
    EXPECT_TRUE(dialogs().empty());
}

TEST_F(CallsProgramTest, TheScreenIsAskedForOnItsOwn) {
    set_root("/media.html?screen");
    start_program();
    // The click below is what makes the page ask, so the page must be ready to receive it.
    ASSERT_FALSE(wait_report([](const json& r) { return r.value("type", "") == "ready"; }).is_null());
    auto r = run_tool({"/usr/bin/xdotool", "mousemove", "--window", wid_, "200", "100", "click", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string dialog = wait_dialog();
    ASSERT_FALSE(dialog.empty()) << reports().dump() << program_->stderr_text();
    EXPECT_EQ(window_name(dialog), "TELVAR wants to use your screen");
    answer(dialog, "alt+a");
    json got = wait_nth_media(0);
    ASSERT_FALSE(got.is_null()) << reports().dump();
    EXPECT_EQ(got["ok"], true) << got.dump();
    EXPECT_EQ(got["kinds"], json({"video"}));
    quit();
    // The screen has an answer of its own; allowing it must not add one for the camera or
    // microphone.
    EXPECT_EQ(json::parse(read_file(answers_file()), nullptr, false), json({{own_origin(), {{"screen", "allow"}}}}));
}

TEST_F(CallsProgramTest, AnotherOriginAndSubFramesAreRefusedWithoutADialog) {
    // A sub-frame of the service itself and one of another origin, both
    // allowed by the frame's attribute.
    const std::string other = "https://127.0.0.1:" + std::to_string(second_port_);
    // The frame's address is percent-encoded so that its own "&" does not end the parameter. It
    // decodes to /media.html?audio&video&tag=same; unencoded, "video" and "tag" would go to the
    // outer page.
    set_root("/media.html?frame=" + std::string("%2Fmedia.html%3Faudio%26video%26tag%3Dsame"));
    start_program();
    json same = wait_nth_media(0, "same");
    ASSERT_FALSE(same.is_null()) << reports().dump() << program_->stderr_text();
    EXPECT_EQ(same["ok"], false);
    EXPECT_EQ(same["error"], "NotAllowedError") << same.dump();
    // Checked after the report has arrived, when the request is already settled, so a dialog
    // cannot merely be late.
    EXPECT_TRUE(dialogs().empty());
    quit();

    // The same host on another port is another origin, so this frame is foreign to the page around
    // it.
    set_root("/media.html?frame=" + other + "%2Fmedia.html%3Faudio%26video%26tag%3Dcross");
    start_program();
    json cross = wait_nth_media(0, "cross");
    ASSERT_FALSE(cross.is_null()) << reports().dump() << program_->stderr_text();
    EXPECT_EQ(cross["ok"], false);
    EXPECT_EQ(cross["error"], "NotAllowedError") << cross.dump();
    EXPECT_TRUE(dialogs().empty());
    quit();

    // The main window on a page of another origin.
    set_root(other + "/media.html?audio&video&tag=other");
    start_program();
    json elsewhere = wait_nth_media(0, "other");
    ASSERT_FALSE(elsewhere.is_null()) << reports().dump() << program_->stderr_text();
    EXPECT_EQ(elsewhere["ok"], false);
    EXPECT_EQ(elsewhere["error"], "NotAllowedError") << elsewhere.dump();
    EXPECT_NE(elsewhere["before"]["camera"], "granted");
    EXPECT_TRUE(dialogs().empty());
    // None of the three starts may leave an answer behind: these refusals are not stored as a
    // user's "deny".
    EXPECT_FALSE(std::filesystem::exists(answers_file()));
}

}  // namespace
}  // namespace telvar::test
