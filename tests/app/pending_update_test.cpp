// The program's own update logic against a local release server: the
// start-up check fills the slot before it announces, stays silent on every
// failure, and install_update empties the slot whatever the outcome.
#include <gtest/gtest.h>

#include "app/pending_update.hpp"
#include "support.hpp"

namespace telvar::app {
namespace {

using nlohmann::json;
namespace release = update::test;

// Runs the update check and the install step against a local server and watches what each does to
// one shared slot. The check is given 0.21.0 as the running version, and its announcements are
// collected together with the state of the slot at that moment. A test first serves a manifest,
// then runs the check, and only then installs, because the install step takes its update from the
// slot the check filled.
class PendingUpdateTest : public release::ReleaseServerTest {
protected:
    json settings(const std::string& path) const { return {{"endpoints", {url(path)}}, {"pubkey", "unused"}}; }

    // Runs the check; returns the announcements, each with whether the slot
    // already held that version when it was made.
    std::vector<std::pair<std::string, bool>> check(const json& s) {
        std::vector<std::pair<std::string, bool>> announced;
        run_update_check(slot_, s, net::Version::parse("0.21.0").value(), update::PackageType::AppImage,
                         update::InstalledFileSource::resolve("/opt/TELVAR.AppImage"),
                         [&](const std::string& version) {
                             // The slot is read inside the callback, since a look after the check
                             // returned could not tell whether it was filled before or after the
                             // announcement.
                             announced.emplace_back(version, get_pending_update(slot_) == json(version));
                         });
        return announced;
    }

    PendingUpdate slot_;
};

TEST_F(PendingUpdateTest, FillsTheSlotBeforeItAnnouncesTheCanonicalVersion) {
    serve("latest.json", R"({"version": "v0.22.0", "url": "https://127.0.0.1:1/p", "signature": "S"})");
    const auto announced = check(settings("/latest.json"));
    ASSERT_EQ(announced.size(), 1u);
    // The manifest says "v0.22.0"; both the announcement and the slot carry it without the "v".
    EXPECT_EQ(announced[0], std::make_pair(std::string("0.22.0"), true));
    EXPECT_EQ(get_pending_update(slot_), "0.22.0");
}

TEST_F(PendingUpdateTest, EveryOutcomeWithoutANewerReleaseLeavesNoTrace) {
    serve("same.json", R"({"version": "0.21.0", "url": "https://127.0.0.1:1/p", "signature": "S"})");
    // 0.20.9 is older than 0.21.0: the minor number decides (20 < 21) before the 9 is compared
    // with the 0.
    serve("older.json", R"({"version": "0.20.9", "url": "https://127.0.0.1:1/p", "signature": "S"})");
    serve("broken.json", R"({"version": "0.22.0"})");
    const json cases[] = {
        settings("/same.json"), settings("/older.json"), settings("/broken.json"), settings("/status/500"),
        settings("/status/204"), json{{"endpoints", json::array()}}, nullptr,
        json{{"endpoints", {"https://127.0.0.1:" + std::to_string(release::closed_port()) + "/latest.json"}}},
    };
    for (const auto& c : cases) {
        // The cases share one slot, so an update left behind by one would also fail those after
        // it.
        EXPECT_TRUE(check(c).empty()) << c.dump();
        EXPECT_TRUE(get_pending_update(slot_).is_null()) << c.dump();
    }
}

TEST_F(PendingUpdateTest, InstallTakesTheUpdateOutWhateverTheOutcome) {
    serve("latest.json", R"({"version": "0.22.0", "url": ")" + url("/status/404") + R"(", "signature": "S"})");
    ASSERT_EQ(check(settings("/latest.json")).size(), 1u);
    std::vector<std::string> outcomes;
    const auto install = [&] {
        // The installer passed here succeeds, so the rejection below can only come from the
        // download.
        install_pending_update(
            slot_, [](std::span<const std::uint8_t>, const update::AvailableUpdate&) {
                return Status<update::UpdateError>(Ok{});
            },
            [&](json answer) { outcomes.push_back("answer " + answer.dump()); },
            [&](std::string text) { outcomes.push_back("reject " + text); },
            [&] { outcomes.push_back("restart"); });
    };
    install();
    install();
    // Comparing the whole list also proves that no restart was asked for.
    EXPECT_EQ(outcomes, (std::vector<std::string>{"reject `Download request failed with status: 404 Not Found`",
                                                  "answer null"}));
    EXPECT_TRUE(get_pending_update(slot_).is_null());
    // The second call sent nothing.
    EXPECT_EQ(requests().size(), 2u);
}

}  // namespace
}  // namespace telvar::app
