// Reading the release manifest and its RFC 3339 dates.
#include <gtest/gtest.h>

#include <string>

#include "update/date_time.hpp"
#include "update/manifest.hpp"

namespace telvar::update {
namespace {

using json = nlohmann::json;

// Folds success and failure into one string, so a manifest that is wrongly accepted shows up as
// "ok" in the comparison. The text must be well-formed JSON: json::parse throws on a syntax error
// before the reader sees it.
std::string read_error(const std::string& text) {
    const auto result = read_release_manifest(json::parse(text));
    return result.ok() ? "ok" : result.error();
}

// The unknown "extra" field is tolerated, and the top-level "url" is not even a valid URL, which
// shows that it is left alone once "platforms" is present. The leading "v" of the version is
// dropped.
TEST(Manifest, ReadsTheMapForm) {
    const auto result = read_release_manifest(json::parse(R"({
        "version": "v0.22.0", "notes": "Fixes", "pub_date": "2020-06-22T19:25:57.5+02:00", "extra": [1],
        "url": "ignored when platforms exist",
        "platforms": {
            "linux-x86_64": {"url": "https://example.com/a.AppImage", "signature": "c2ln", "size": 3},
            "windows-x86_64": {"url": "https://example.com/a.msi", "signature": "b3RoZXI="}
        }})"));
    // A failed ASSERT returns from the test, so the dereferences below are reached only with a
    // manifest present.
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->version.to_string(), "0.22.0");
    EXPECT_EQ(result->notes, "Fixes");
    ASSERT_TRUE(result->pub_date.has_value());
    // +02:00 is 2 * 60 = 120 minutes, and the fraction .5 is scaled to nine digits, 500000000 ns.
    // The local time and its offset are kept apart rather than converted to UTC.
    EXPECT_EQ(result->pub_date->offset_minutes, 120);
    EXPECT_EQ(result->pub_date->nanosecond, 500000000u);
    // Alternative 0 of the variant is the map from platform name to entry; the flat form holds a
    // single PlatformEntry instead.
    const auto& map = std::get<0>(result->platforms);
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at("linux-x86_64").url.href(), "https://example.com/a.AppImage");
    // The signature stays as the Base64 text of the manifest; the reader does not decode it.
    EXPECT_EQ(map.at("linux-x86_64").signature, "c2ln");
}

// Without "platforms" the top-level url and signature form the one entry. "name" stands in for
// "version", both leading v's of "vv1.2.3+build.7" are dropped and the build part is kept. A null
// "notes" counts as absent, whereas a null version is an error in the table of the next test.
TEST(Manifest, ReadsTheFlatFormAndTheNameAlias) {
    const auto result = read_release_manifest(json::parse(
        R"({"name": "vv1.2.3+build.7", "url": "https://example.com/x", "signature": "c2ln", "notes": null})"));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->version.to_string(), "1.2.3+build.7");
    EXPECT_FALSE(result->notes.has_value());
    EXPECT_FALSE(result->pub_date.has_value());
    EXPECT_EQ(std::get<PlatformEntry>(result->platforms).url.href(), "https://example.com/x");
}

// Many rows carry more than one fault and so pin the order of the checks. {"version": 5} also
// lacks a url, yet the version is reported; a bad "notes" or "pub_date" is reported ahead of the
// missing url; and with url and signature both missing, the url is named. Reordering the reader's
// checks changes these messages even if the same manifests are refused.
TEST(Manifest, RejectsWithTheReadersMessage) {
    const struct {
        const char* json;
        const char* error;
    } cases[] = {
        {R"([1])", "invalid type: array, expected a release manifest object"},
        {R"({"url": "https://a/", "signature": "s"})", "missing field `version`"},
        {R"({"version": 5})", "invalid type for `version`: number, expected a string"},
        {R"({"version": null})", "invalid type for `version`: null, expected a string"},
        {R"({"name": "1.0.0", "version": "1.0.0"})", "duplicate field `version` (also given as `name`)"},
        // The rest of these texts is the version parser's own.
        {R"({"version": " 1.2.3"})", "invalid value for `version`: unexpected ' '"},
        {R"({"version": "1.02.3"})", "invalid value for `version`: leading zero"},
        {R"({"version": "1.2"})", "invalid value for `version`: missing patch"},
        {R"({"version": "1.0.0", "notes": 3})", "invalid type for `notes`: number, expected a string"},
        {R"({"version": "1.0.0", "pub_date": "2020-13-01T00:00:00Z"})", "invalid value for `pub_date`: invalid month"},
        {R"({"version": "1.0.0", "pub_date": "2020-06-22T19:25:57"})",
         "invalid value for `pub_date`: missing time-zone offset"},
        {R"({"version": "1.0.0", "pub_date": 1592853957})", "invalid type for `pub_date`: number, expected a string"},
        {R"({"version": "1.0.0"})", "the `url` field was not set on the updater response"},
        {R"({"version": "1.0.0", "url": "https://a/"})", "the `signature` field was not set on the updater response"},
        {R"({"version": "1.0.0", "signature": "s"})", "the `url` field was not set on the updater response"},
        {R"({"version": "1.0.0", "url": "no url", "signature": "s"})",
         "invalid value for `url`: relative URL without a base"},
        {R"({"version": "1.0.0", "url": "https://a/", "signature": 1})",
         "invalid type for `signature`: number, expected a string"},
        {R"({"version": "1.0.0", "platforms": []})", "invalid type for `platforms`: array, expected an object"},
        {R"({"version": "1.0.0", "platforms": {"linux-x86_64": "https://a/"}})",
         "invalid platform entry `linux-x86_64`: expected an object, found string"},
        {R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"signature": "s"}}})",
         "invalid platform entry `linux-x86_64`: missing field `url`"},
        {R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"url": "https://a/"}}})",
         "invalid platform entry `linux-x86_64`: missing field `signature`"},
        // One bad entry for another platform spoils the whole manifest.
        {R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"url": "https://a/", "signature": "s"},
                                                "darwin-aarch64": {"url": "http://[::1", "signature": "s"}}})",
         "invalid platform entry `darwin-aarch64`: invalid value for `url`: invalid IPv6 address"},
    };
    for (const auto& c : cases) {
        const std::string error = read_error(c.json);
        // Rows about the version's value give only the start of the message, so they are compared
        // as a prefix; the other rows must match in full. A new row whose text begins this way
        // gets the looser comparison too.
        if (std::string_view(c.error).starts_with("invalid value for `version`")) {
            EXPECT_TRUE(error.starts_with(c.error)) << c.json << " gave " << error;
        } else {
            EXPECT_EQ(error, c.error) << c.json;
        }
    }
}

// Lower-case "t" and "z" are read but written back in upper case. Fraction digits past the ninth
// are cut, not rounded into the result, so .123456789123 gives 123456789 ns. The sign of the
// offset covers its minutes as well: -05:30 is -(5 * 60 + 30) = -330.
TEST(DateTime, ParsesRfc3339WithAnOffset) {
    const auto d = parse_rfc3339("2024-02-29t23:59:59.123456789123-05:30");
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(*d, (DateTime{2024, 2, 29, 23, 59, 59, 123456789, -330}));
    EXPECT_EQ(format_rfc3339(*d), "2024-02-29T23:59:59.123456789-05:30");
    const auto z = parse_rfc3339("2020-06-22T19:25:57.120z");
    ASSERT_TRUE(z.ok());
    // Trailing zeros of the fraction are not written, so .120 comes back as .12.
    EXPECT_EQ(format_rfc3339(*z), "2020-06-22T19:25:57.12Z");
    // Year 0 is accepted, and the offset -00:00 is written as Z.
    EXPECT_EQ(format_rfc3339(parse_rfc3339("0000-01-01T00:00:00-00:00").value()), "0000-01-01T00:00:00Z");
}

// Second 60 is judged in UTC, not local time: 18:59 at -05:00 is 23:59 UTC, and 00:59 on 1 January
// at +01:00 is 23:59 UTC on 31 December.
TEST(DateTime, TakesALeapSecondAtTheEndOfTheUtcDay) {
    for (const char* text : {"2016-12-31T23:59:60Z", "2016-12-31T18:59:60-05:00", "2017-01-01T00:59:60+01:00"}) {
        const auto d = parse_rfc3339(text);
        ASSERT_TRUE(d.ok()) << text << ": " << d.error();
        EXPECT_EQ(d->second, 60) << text;
        // The text must survive the round trip, so second 60 is stored as it is and not carried
        // into the next minute.
        EXPECT_EQ(format_rfc3339(*d), text);
    }
    // The same value has to pass through the manifest reader, which must not narrow what the date
    // parser accepts.
    const auto manifest =
        read_release_manifest(nlohmann::json::parse(R"({"version": "1.0.0", "pub_date": "2016-12-31T23:59:60Z",
                                                        "url": "https://example.com/p", "signature": "S"})"));
    ASSERT_TRUE(manifest.ok()) << manifest.error();
    EXPECT_EQ(manifest->pub_date->second, 60);
}

// Each row is refused at the first part that does not fit. 1900 is no leap year, being divisible
// by 100 but not by 400. 23:59:60+01:00 is 22:59 UTC, so it fails the leap-second rule, while
// second 61 is out of range at any time of day. The whole text must be used up, so even one
// trailing space or newline is an error.
TEST(DateTime, RefusesWhatRfc3339DoesNotAllow) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"", "premature end of input in the year"},
        {"2020-6-22T19:25:57Z", "invalid month"},
        {"2020-00-10T19:25:57Z", "invalid month"},
        {"2023-02-29T19:25:57Z", "invalid day for the month"},
        {"1900-02-29T19:25:57Z", "invalid day for the month"},
        {"2020-04-31T19:25:57Z", "invalid day for the month"},
        {"2020-06-22", "missing time"},
        {"2020-06-22 19:25:57Z", "expected 'T' before the time"},
        {"2020-06-22T24:00:00Z", "invalid hour"},
        {"2020-06-22T19:60:00Z", "invalid minute"},
        {"2020-06-22T12:00:60Z", "invalid leap second: not at 23:59 UTC"},
        {"2016-12-31T23:59:60+01:00", "invalid leap second: not at 23:59 UTC"},
        {"2016-12-31T23:59:61Z", "invalid second"},
        {"2020-06-22T19:25:5Z", "invalid second"},
        {"2020-06-22T19:25:57.Z", "missing digits of the fractional second"},
        {"2020-06-22T19:25:57", "missing time-zone offset"},
        {"2020-06-22T19:25:57+0200", "expected ':' in the offset"},
        {"2020-06-22T19:25:57+24:00", "invalid offset hour"},
        {"2020-06-22T19:25:57 Z", "invalid time-zone offset"},
        {"2020-06-22T19:25:57Z ", "trailing characters after the date-time"},
        {"2020-06-22T19:25:57+02:00\n", "trailing characters after the date-time"},
    };
    for (const auto& c : cases) {
        const auto result = parse_rfc3339(c.text);
        // Ends the test at the first text that is accepted, so error() is read only from a failed
        // result.
        ASSERT_FALSE(result.ok()) << c.text;
        EXPECT_EQ(result.error(), c.error) << c.text;
    }
}

}  // namespace
}  // namespace telvar::update
