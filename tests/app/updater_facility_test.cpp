// The updater facility's argument reading and its update summary.
#include <gtest/gtest.h>

#include "app/updater_facility.hpp"

namespace telvar::app {
namespace {

using nlohmann::json;

// Header pairs as the page writes them: [[name, value], ...].
json pairs(std::vector<std::vector<json>> list) {
    // Starting from an explicit array makes an empty list come out as [] rather than null.
    // Building each pair from a vector also matters: written as a braced json list, pairs that
    // begin with a string would turn into an object.
    json out = json::array();
    for (auto& pair : list) out.push_back(json(std::move(pair)));
    return out;
}

TEST(UpdaterCheckOptions, ReadsEveryOptionAndLetsLaterHeadersReplaceEarlierOnes) {
    const auto options = read_check_options(json{
        {"headers", pairs({{"X-A", "1"}, {"Accept", "a"}, {"x-a", "2"}})},
        {"timeout", 1500.2},
        {"proxy", "http://127.0.0.1:3128"},
        {"target", "linux-arm64"},
        {"allowDowngrades", true},
    });
    ASSERT_TRUE(options.ok()) << options.error();
    // Names match without regard to case: x-a removes X-A, and the survivor stands after Accept
    // with its own spelling and value.
    EXPECT_EQ(options->headers, (update::HeaderList{{"Accept", "a"}, {"x-a", "2"}}));
    // A fraction of a millisecond rounds up, so 1500.2 becomes 1501.
    EXPECT_EQ(options->timeout, std::chrono::milliseconds(1501));
    EXPECT_EQ(options->proxy, "http://127.0.0.1:3128/");
    EXPECT_EQ(options->target, "linux-arm64");
    EXPECT_TRUE(options->allow_downgrades);

    // An explicit null counts as an option left out, not as a wrong type.
    const auto none = read_check_options(json{{"timeout", nullptr}, {"allowDowngrades", nullptr}});
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->timeout);
    EXPECT_FALSE(none->allow_downgrades);
    // Rounding up alone would leave 0 at 0, so this pins a lower bound of one millisecond.
    EXPECT_EQ(read_check_options(json{{"timeout", 0}})->timeout, std::chrono::milliseconds(1));
}

TEST(UpdaterCheckOptions, RefusesWhatCannotBeSent) {
    // Errors are compared as whole strings. The value with a NUL needs its length of 3 spelled
    // out, because a string made from the bare literal would end after "a".
    const struct {
        json args;
        std::string error;
    } cases[] = {
        {{{"headers", pairs({{"Bad Name", "x"}})}}, "invalid HTTP header name"},
        {{{"headers", pairs({{"", "x"}})}}, "invalid HTTP header name"},
        {{{"headers", pairs({{"X", "a\r\nInjected: 1"}})}}, "failed to parse header value"},
        {{{"headers", pairs({{"X", std::string("a\0b", 3)}})}}, "failed to parse header value"},
        {{{"headers", pairs({{"X"}})}},
         "invalid args `headers` for command `check`: expected an array of [name, value] pairs of strings, found the "
         "element [\"X\"]"},
        {{{"headers", pairs({{"X", 1}})}},
         "invalid args `headers` for command `check`: expected an array of [name, value] pairs of strings, found the "
         "element [\"X\",1]"},
        {{{"timeout", -1}}, "invalid args `timeout` for command `check`: expected a number of milliseconds, found a number"},
    };
    for (const auto& c : cases) {
        const auto options = read_check_options(c.args);
        // Stops at the first case that is accepted, since there would be no error text to compare.
        ASSERT_FALSE(options.ok()) << c.args.dump();
        EXPECT_EQ(options.error(), c.error) << c.args.dump();
    }
    EXPECT_FALSE(read_check_options(json{{"proxy", "no url"}}).ok());
    // Tabs and bytes beyond ASCII are allowed in values.
    EXPECT_TRUE(read_check_options(json{{"headers", pairs({{"X", "a\tb \xc3\xa9"}})}}).ok());
}

TEST(UpdaterDownloadOptions, KeepsRepeatedNames) {
    // The two names differ only in case, which the check options would merge into one header; here
    // both must survive.
    const auto options = read_download_options("download", json{{"headers", pairs({{"X", "1"}, {"x", "2"}})}});
    ASSERT_TRUE(options.ok()) << options.error();
    EXPECT_EQ(options->headers.size(), 2u);
}

TEST(UpdaterSummary, CarriesTheReleaseAndFailsOnADateItCannotWrite) {
    update::AvailableUpdate update;
    update.version = "0.22.0";
    update.current_version = "0.21.0";
    update.raw_json = json::parse(R"({"version": "0.22.0", "b": {"z": 1, "a": 2}})");
    const auto plain = update_summary(7, update);
    ASSERT_TRUE(plain.ok());
    // nlohmann::json keeps object keys sorted, so the text is stable: rawJson was parsed with
    // version before b and z before a, yet prints them the other way round. Unset notes and date
    // appear as null instead of being dropped.
    EXPECT_EQ(plain->dump(), R"({"body":null,"currentVersion":"0.21.0","date":null,"rawJson":{"b":{"a":2,"z":1},)"
                             R"("version":"0.22.0"},"rid":7,"version":"0.22.0"})");
    update.notes = "Notes";
    // Second 60 is a leap second and has to be written as it is, neither refused nor carried into
    // the next year.
    update.date = update::DateTime{2016, 12, 31, 23, 59, 60, 0, 0};
    EXPECT_EQ((*update_summary(7, update))["date"], "2016-12-31T23:59:60Z");
    EXPECT_EQ((*update_summary(7, update))["body"], "Notes");
    // Only the month changes, so the failure comes from it alone; a date that is set but invalid
    // fails the whole summary rather than turning into null.
    update.date->month = 13;
    const auto bad = update_summary(7, update);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "Failed to format date");
}

}  // namespace
}  // namespace telvar::app
