// The failed-load page's words, its retry delays and the page itself.
#include <gtest/gtest.h>

#include "app/load_failure.hpp"
#include "embedded_scripts.hpp"

namespace telvar::app {
namespace {

// Checks the chain behind the failed-load page. classify_load_failure turns the network flag, the
// certificate flag and WebKit's text into a LoadFailureKind, load_failure_text turns that kind
// into a headline and an explanation, and load_failure_page sets both into HTML with the retry
// delay and the embedded script. retry_delay_seconds is tested apart from them, as a function of
// the failure count alone.
TEST(LoadFailure, ReasonsFromTheNetworkStateAndWebKitsText) {
    struct Case {
        bool online;
        bool certificate;
        const char* message;
        LoadFailureKind kind;
    };
    // The rows fix which input wins. "Connection refused" is Offline with the network flag down
    // but Refused with it up, while "Network is unreachable" means Offline even with the flag up.
    // For Certificate either the flag with an empty text or the TLS text without the flag is
    // enough.
    const std::vector<Case> cases = {
        {false, false, "Could not connect to 127.0.0.1: Connection refused", LoadFailureKind::Offline},
        {true, false, "Error connecting to 10.0.0.1: Network is unreachable", LoadFailureKind::Offline},
        {true, false, "Error resolving \xe2\x80\x9c" "chat.example\xe2\x80\x9d: Name or service not known",
         LoadFailureKind::NameNotFound},
        {true, false, "Could not connect to 127.0.0.1: Connection refused", LoadFailureKind::Refused},
        {true, false, "Socket I/O timed out", LoadFailureKind::TimedOut},
        {true, true, "", LoadFailureKind::Certificate},
        {true, false, "Unacceptable TLS certificate", LoadFailureKind::Certificate},
        {true, false, "Connection terminated unexpectedly", LoadFailureKind::Other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(classify_load_failure(c.online, c.certificate, c.message), c.kind);
    }
}

TEST(LoadFailure, RetriesAfterOneSecondDoublingToAMinute) {
    // The index is the number of failures so far: 0 gives 1 second, 5 gives 32, and 6 would give
    // 64 but is held at 60.
    const std::vector<unsigned> expected = {1, 2, 4, 8, 16, 32, 60, 60, 60};
    for (unsigned failures = 0; failures < expected.size(); ++failures)
        EXPECT_EQ(retry_delay_seconds(failures), expected[failures]) << failures;
    // A shift by this count would be undefined in C++, so the cap has to apply before any doubling
    // by shift.
    EXPECT_EQ(retry_delay_seconds(4000000000u), 60u);
}

TEST(LoadFailure, ThePageNamesTheProductAndTheReasonAndOffersOnlyRetry) {
    auto script = scripts::embedded("load-failure.js");
    ASSERT_TRUE(script) << script.error();
    for (auto kind : {LoadFailureKind::Offline, LoadFailureKind::NameNotFound, LoadFailureKind::Refused,
                      LoadFailureKind::TimedOut, LoadFailureKind::Certificate, LoadFailureKind::Other}) {
        const auto text = load_failure_text(kind, "TELVAR");
        EXPECT_FALSE(text.headline.empty());
        EXPECT_NE(text.explanation.find("TELVAR"), std::string::npos) << text.explanation;
        const std::string page = load_failure_page("TELVAR", "data:image/png;base64,AAAA", text,
                                                   "<b>Unacceptable</b> & \"odd\"", 4, script.value());
        SCOPED_TRACE(page);
        EXPECT_NE(page.find("<title>TELVAR</title>"), std::string::npos);
        EXPECT_NE(page.find("<img alt=\"\" src=\"data:image/png;base64,AAAA\">"), std::string::npos);
        EXPECT_NE(page.find(text.headline), std::string::npos);
        EXPECT_NE(page.find("<button id=\"retry\" type=\"button\">Retry</button>"), std::string::npos);
        EXPECT_NE(page.find("data-seconds=\"4\""), std::string::npos);
        EXPECT_NE(page.find("&lt;b&gt;Unacceptable&lt;/b&gt; &amp; &quot;odd&quot;"), std::string::npos)
            << "WebKit's text is shown as text";
        // One button, one script, and no way past a certificate.
        EXPECT_EQ(page.find("<button"), page.rfind("<button"));
        EXPECT_EQ(page.find("<script>"), page.rfind("<script>"));
        // The first closing tag must be the page's very end: one inside the embedded script would
        // end the element early.
        EXPECT_EQ(page.find("</script>"), page.size() - std::string("</script></body></html>").size());
        // The first letters are left off so that both "Proceed" and "proceed" match.
        for (const char* word : {"nsecure", "roceed", "ontinue", "xception"})
            EXPECT_EQ(page.find(word), std::string::npos) << word;
    }
}

}  // namespace
}  // namespace telvar::app
