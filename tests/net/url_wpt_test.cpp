// The web-platform-tests URL data, read in place: every parser case, the
// domain-to-ASCII cases and the UTF-8 percent-encoding cases.
#include "net/url.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

namespace telvar::net {
namespace {

using nlohmann::json;

const std::filesystem::path data_dir = std::filesystem::path(TELVAR_TESTDATA_DIR) / "wpt-url";

// Cases that the ICU of this system (72, with the IDNA mapping table of
// Unicode 15.0) cannot pass: their expected results follow the UTS #46
// table of a later Unicode version. Each one is printed when it is met; one
// that starts to pass fails the suite, so the list shrinks with a newer ICU.
struct KnownException {
    const char* file;
    const char* input;
    const char* reason;
};
constexpr KnownException known_exceptions[] = {
    {"toascii.json", "look\u180Eout.net", "U+180E is ignored in newer IDNA tables, disallowed in ICU 72's"},
    {"toascii.json", "look\u206Bout.net", "U+206B is ignored in newer IDNA tables, disallowed in ICU 72's"},
    {"toascii.json", "\u04C0.com", "U+04C0 maps to U+04CF in newer IDNA tables, disallowed in ICU 72's"},
    {"toascii.json", "\U0002F868.com", "U+2F868 maps to U+36FC in newer IDNA tables, disallowed in ICU 72's"},
    {"toascii.json", "\u2183.com", "U+2183 maps to U+2184 in newer IDNA tables, disallowed in ICU 72's"},
    {"toascii.json", "\u1E9E.com", "U+1E9E maps to U+00DF in newer IDNA tables, to \"ss\" in ICU 72's"},
    {"toascii.json", "\u1E9E.foo.com", "U+1E9E maps to U+00DF in newer IDNA tables, to \"ss\" in ICU 72's"},
};

// Reports a failing case: a known exception is printed, anything else fails.
class CaseLog {
public:
    explicit CaseLog(const char* file) : file_(file) {}
    ~CaseLog() {
        for (const auto& e : known_exceptions) {
            if (file_ == e.file && !met_.count(e.input)) ADD_FAILURE() << "known exception passes now: " << e.input;
        }
    }
    CaseLog(const CaseLog&) = delete;
    CaseLog& operator=(const CaseLog&) = delete;

    void pass() { ++total_, ++passed_; }
    void fail(const std::string& input, const std::string& what) {
        ++total_;
        for (const auto& e : known_exceptions) {
            if (file_ == e.file && input == e.input) {
                met_.insert(input);
                std::cout << "known exception (" << e.reason << "): " << what << "\n";
                return;
            }
        }
        ADD_FAILURE() << what;
    }
    void summary(const std::string& extra = "") const {
        std::cout << file_ << ": " << passed_ << " of " << total_ << " cases passed, " << met_.size()
                  << " known exceptions" << extra << "\n";
    }
    int total() const { return total_; }

private:
    std::string file_;
    int total_ = 0;
    int passed_ = 0;
    std::set<std::string> met_;
};

json load(const char* name) {
    std::ifstream in(data_dir / name);
    return json::parse(in);
}

// Shows control and non-ASCII characters of a case readably.
std::string show(const std::string& text) {
    std::ostringstream out;
    out << '"';
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            out << "\\x" << "0123456789ABCDEF"[byte >> 4] << "0123456789ABCDEF"[byte & 0xF];
        } else {
            out << c;
        }
    }
    return out.str() + '"';
}

std::string describe_result(const Result<Url>& url) {
    return url.ok() ? "parsed as " + show(url->href()) : "failed (" + url.error() + ")";
}

// Compares every getter the case names; returns one line per difference.
std::string differences(const Url& url, const json& expected) {
    const std::pair<const char*, std::string> fields[] = {
        {"href", url.href()},         {"protocol", url.protocol()}, {"username", url.username()},
        {"password", url.password()}, {"host", url.host()},         {"hostname", url.hostname()},
        {"port", url.port()},         {"pathname", url.pathname()}, {"search", url.search()},
        {"hash", url.hash()},         {"origin", url.origin_text()},
    };
    std::string out;
    for (const auto& [name, actual] : fields) {
        if (!expected.contains(name)) continue;
        const std::string want = expected[name].get<std::string>();
        if (actual != want) out += std::string("    ") + name + ": got " + show(actual) + ", want " + show(want) + "\n";
    }
    return out;
}

// What went wrong with one case, or "" when it passes.
std::string check_parser_case(const json& c) {
    const std::string input = c["input"].get<std::string>();
    const bool failure = c.contains("failure") && c["failure"].dump() == "true";
    std::optional<Result<Url>> base;
    if (!c["base"].is_null()) {
        base.emplace(Url::parse(c["base"].get<std::string>()));
        if (!base->ok()) return "  the base itself does not parse: " + base->error() + "\n";
    }
    const Result<Url> url = Url::parse(input, base ? &base->value() : nullptr);
    if (failure) {
        if (url.ok()) return "  expected failure, " + describe_result(url) + "\n";
        if (base) return "";
        // A failure without a base must come from the input itself: it
        // fails against hierarchical bases too, unless the data says the
        // input is relative ("relativeTo"); then it parses against one.
        const std::string relative_to = c.contains("relativeTo") ? c["relativeTo"].get<std::string>() : "";
        std::string hierarchical_results;
        bool parses_against_hierarchical = false;
        for (const char* other : {"http://example.org/dir/file", "https://example.org/dir/file"}) {
            const auto against = Url::parse(input, other);
            parses_against_hierarchical = parses_against_hierarchical || against.ok();
            hierarchical_results += std::string(" against ") + other + " " + describe_result(against) + ";";
        }
        if (relative_to.empty() && parses_against_hierarchical) {
            return "  expected failure against any base," + hierarchical_results + "\n";
        }
        if (!relative_to.empty() && !parses_against_hierarchical) {
            return "  expected to parse against a hierarchical base," + hierarchical_results + "\n";
        }
        if (relative_to == "any-base") {
            const auto opaque = Url::parse(input, "sc:opaque");
            if (!opaque.ok()) return "  expected to parse against sc:opaque, " + describe_result(opaque) + "\n";
        }
        return "";
    }
    if (!url.ok()) return "  expected " + show(c["href"].get<std::string>()) + ", failed (" + url.error() + ")\n";
    const std::string diff = differences(*url, c);
    if (!diff.empty()) return diff;
    // The serialisation is stable: parsing it again gives it back.
    const auto again = Url::parse(url->href());
    if (!again.ok() || again->href() != url->href()) {
        return "  href does not parse back to itself: " + describe_result(again) + "\n";
    }
    return "";
}

class WptUrl : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::is_directory(data_dir)) GTEST_SKIP() << data_dir << " is absent";
    }
};

TEST_F(WptUrl, ParserCases) {
    const json data = load("urltestdata.json");
    CaseLog log("urltestdata.json");
    for (const auto& c : data) {
        if (c.is_string()) continue;  // comments
        const std::string input = c["input"].get<std::string>();
        const std::string problem = check_parser_case(c);
        if (problem.empty()) {
            log.pass();
        } else {
            const std::string base = c["base"].is_null() ? "null" : show(c["base"].get<std::string>());
            log.fail(input, "input " + show(input) + " base " + base + "\n" + problem);
        }
    }
    log.summary();
    EXPECT_GT(log.total(), 0);
}

// As the WPT harness does: each host goes into "https://{input}/x".
TEST_F(WptUrl, DomainToAsciiCases) {
    const json data = load("toascii.json");
    CaseLog log("toascii.json");
    for (const auto& c : data) {
        if (c.is_string()) continue;
        const std::string input = c["input"].get<std::string>();
        const auto url = Url::parse("https://" + input + "/x");
        std::string problem;
        if (c["output"].is_null()) {
            if (url.ok()) problem = "expected failure, " + describe_result(url);
        } else {
            const std::string output = c["output"].get<std::string>();
            if (!url.ok()) {
                problem = "expected " + show(output) + ", " + describe_result(url);
            } else if (url->host() != output || url->hostname() != output || url->pathname() != "/x" ||
                       url->href() != "https://" + output + "/x") {
                problem = "expected host " + show(output) + ", " + describe_result(url);
            }
        }
        if (problem.empty()) {
            log.pass();
        } else {
            log.fail(input, "host " + show(input) + ": " + problem);
        }
    }
    log.summary();
    EXPECT_GT(log.total(), 0);
}

// Query and fragment of "https://doesnotmatter.invalid/?{input}#{input}".
// The outputs for other text encodings apply to documents in those legacy
// encodings; this program parses every URL as UTF-8, so they are skipped.
TEST_F(WptUrl, Utf8PercentEncodingCases) {
    const json data = load("percent-encoding.json");
    CaseLog log("percent-encoding.json");
    int skipped = 0;
    for (const auto& c : data) {
        if (c.is_string()) continue;
        const std::string input = c["input"].get<std::string>();
        for (const auto& [encoding, output] : c["output"].items()) {
            if (encoding != "utf-8") {
                ++skipped;
                continue;
            }
            const auto url = Url::parse("https://doesnotmatter.invalid/?" + input + "#" + input);
            const std::string want = output.get<std::string>();
            if (url.ok() && url->search() == "?" + want && url->hash() == "#" + want) {
                log.pass();
            } else {
                log.fail(input, "input " + show(input) + ": want " + show(want) + ", " + describe_result(url));
            }
        }
    }
    log.summary("; " + std::to_string(skipped) + " legacy-encoding cases skipped (not used by this program)");
    EXPECT_GT(log.total(), 0);
}

}  // namespace
}  // namespace telvar::net
