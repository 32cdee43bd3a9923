#include "bridge/gate.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace telvar::bridge {
namespace {

constexpr std::string_view kFrontend = "https://chat.telvar.app/";
constexpr std::string_view kKey = "0f3a9c2e-run-key-7d41";
constexpr std::string_view kServicePage = "https://chat.telvar.app/channels/general?tab=1#latest";

OriginClassifier frontend_classifier() {
    auto classifier = OriginClassifier::from_address(kFrontend);
    EXPECT_TRUE(classifier.ok());
    return std::move(classifier).value();
}

enum class Kind { Drop, Refuse, Pass };

struct GateCase {
    const char* what;
    std::string command;
    std::string address = std::string(kServicePage);
    std::string window = "main";
    std::string webview = "main";
    std::optional<std::string> key = std::string(kKey);
    bool main_frame = true;
    Kind expected = Kind::Pass;
    std::size_t matched = 0;  // for Pass
};

std::string not_allowed(const std::string& command) { return "Command " + command + " not allowed by ACL"; }

void run_cases(const std::vector<GateCase>& cases, const PermissionSet& set) {
    const OriginClassifier origins = frontend_classifier();
    const GateContext context{kKey, origins, set};
    for (const GateCase& c : cases) {
        SCOPED_TRACE(c.what);
        PageCallView call;
        call.command = c.command;
        call.window_label = c.window;
        call.webview_label = c.webview;
        call.page_address = c.address;
        call.main_frame = c.main_frame;
        if (c.key) call.invoke_key = *c.key;
        const GateDecision decision = check_page_call(call, context);
        switch (c.expected) {
            case Kind::Drop: EXPECT_TRUE(std::holds_alternative<Drop>(decision)); break;
            case Kind::Refuse: {
                const auto* refuse = std::get_if<Refuse>(&decision);
                ASSERT_NE(refuse, nullptr);
                EXPECT_EQ(refuse->text, not_allowed(c.command));
                break;
            }
            case Kind::Pass: {
                const auto* pass = std::get_if<Pass>(&decision);
                ASSERT_NE(pass, nullptr);
                EXPECT_EQ(pass->matched.size(), c.matched);
                for (const AllowedCommand* entry : pass->matched) {
                    EXPECT_EQ(entry, &set.allowed.at(c.command).front());
                }
                break;
            }
        }
    }
}

TEST(Gate, DecidesCallsOfTheProgramsPermissionSet) {
    const PermissionSet set = build_permission_set();
    const std::string notify = "plugin:notification|notify";
    const std::string fetch(kChannelFetchCommand);
    run_cases(
        {
            // Origins.
            {.what = "service page", .command = notify, .matched = 1},
            {.what = "service root", .command = notify, .address = "https://chat.telvar.app/", .matched = 1},
            {.what = "default port written out", .command = notify, .address = "https://chat.telvar.app:443/x",
             .matched = 1},
            {.what = "host in capitals", .command = notify, .address = "https://CHAT.Telvar.APP/", .matched = 1},
            {.what = "plain http on the service host", .command = notify, .address = "http://chat.telvar.app/",
             .expected = Kind::Refuse},
            {.what = "http with port 443", .command = notify, .address = "http://chat.telvar.app:443/",
             .expected = Kind::Refuse},
            {.what = "another port", .command = notify, .address = "https://chat.telvar.app:8443/",
             .expected = Kind::Refuse},
            {.what = "another host", .command = notify, .address = "https://example.com/",
             .expected = Kind::Refuse},
            {.what = "subdomain", .command = notify, .address = "https://evil.chat.telvar.app/",
             .expected = Kind::Refuse},
            {.what = "service host as a prefix", .command = notify,
             .address = "https://chat.telvar.app.example.com/", .expected = Kind::Refuse},
            {.what = "service host as user info", .command = notify,
             .address = "https://chat.telvar.app@example.com/", .expected = Kind::Refuse},
            {.what = "unparsable address", .command = notify, .address = "not a url", .expected = Kind::Refuse},
            {.what = "empty address", .command = notify, .address = "", .expected = Kind::Refuse},
            {.what = "port out of range", .command = notify, .address = "https://chat.telvar.app:99999/",
             .expected = Kind::Refuse},
            {.what = "about:blank", .command = notify, .address = "about:blank", .expected = Kind::Refuse},
            // Windows and web views.
            {.what = "window other", .command = notify, .window = "other", .expected = Kind::Refuse},
            {.what = "web view main in window other", .command = notify, .window = "other", .webview = "main",
             .expected = Kind::Refuse},
            {.what = "window label with a suffix", .command = notify, .window = "main2", .expected = Kind::Refuse},
            // Facility commands outside the grants.
            {.what = "window set_title", .command = "plugin:window|set_title", .expected = Kind::Refuse},
            {.what = "log facility", .command = "plugin:log|log", .expected = Kind::Refuse},
            {.what = "opener open_path", .command = "plugin:opener|open_path", .expected = Kind::Refuse},
            {.what = "deep-link register", .command = "plugin:deep-link|register", .expected = Kind::Refuse},
            {.what = "unknown facility", .command = "plugin:nope|x", .expected = Kind::Refuse},
            {.what = "facility prefix alone", .command = "plugin:", .expected = Kind::Refuse},
            {.what = "opener open_url (scope checked later)", .command = "plugin:opener|open_url", .matched = 1},
            // Names match exactly.
            {.what = "facility in capitals", .command = "plugin:Notification|notify", .expected = Kind::Refuse},
            {.what = "command in capitals", .command = "plugin:notification|Notify", .expected = Kind::Refuse},
            {.what = "trailing space", .command = "plugin:notification|notify ", .expected = Kind::Refuse},
            // The program's own commands.
            {.what = "quit_app from the service", .command = "quit_app"},
            {.what = "get_pending_update from the service", .command = "get_pending_update"},
            {.what = "unknown own name passes to dispatch", .command = "quit"},
            {.what = "own name in capitals passes to dispatch", .command = "Quit_App"},
            {.what = "own command in window other", .command = "quit_app", .window = "other"},
            {.what = "quit_app from another origin", .command = "quit_app", .address = "https://example.com/",
             .expected = Kind::Refuse},
            {.what = "get_pending_update over http", .command = "get_pending_update",
             .address = "http://chat.telvar.app/", .expected = Kind::Refuse},
            {.what = "event listen from another origin", .command = "plugin:event|listen",
             .address = "https://example.com/", .expected = Kind::Refuse},
            // The channel-data command.
            {.what = "channel fetch from the service", .command = fetch},
            {.what = "channel fetch from another origin", .command = fetch, .address = "https://example.com/"},
            {.what = "channel fetch in window other", .command = fetch, .window = "other"},
            {.what = "channel fetch in capitals", .command = "plugin:__channel__|Fetch", .expected = Kind::Refuse},
            {.what = "channel fetch with a wrong key", .command = fetch, .key = "x", .expected = Kind::Drop},
            // Keys and frames.
            {.what = "wrong key", .command = notify, .key = "0f3a9c2e-run-key-7d42", .expected = Kind::Drop},
            {.what = "missing key", .command = notify, .key = std::nullopt, .expected = Kind::Drop},
            {.what = "empty key", .command = notify, .key = "", .expected = Kind::Drop},
            {.what = "key prefix", .command = notify, .key = "0f3a9c2e", .expected = Kind::Drop},
            {.what = "key with a suffix", .command = notify, .key = std::string(kKey) + "0",
             .expected = Kind::Drop},
            {.what = "wrong key on an own command", .command = "quit_app", .key = "nope", .expected = Kind::Drop},
            {.what = "sub-frame with the right key", .command = notify, .main_frame = false,
             .expected = Kind::Drop},
            {.what = "sub-frame own command", .command = "quit_app", .key = std::nullopt, .main_frame = false,
             .expected = Kind::Drop},
        },
        set);
}

TEST(Gate, DropsTellWhy) {
    const PermissionSet set = build_permission_set();
    const OriginClassifier origins = frontend_classifier();
    const GateContext context{kKey, origins, set};
    PageCallView call{.command = "quit_app", .window_label = "main", .webview_label = "main",
                      .page_address = kServicePage, .main_frame = false, .invoke_key = kKey};
    EXPECT_EQ(std::get<Drop>(check_page_call(call, context)).reason, DropReason::SubFrame);
    call.main_frame = true;
    call.invoke_key = "wrong";
    EXPECT_EQ(std::get<Drop>(check_page_call(call, context)).reason, DropReason::WrongKey);
}

TEST(Gate, EmptyRunKeyAdmitsNothing) {
    const PermissionSet set = build_permission_set();
    const OriginClassifier origins = frontend_classifier();
    const GateContext context{"", origins, set};
    const PageCallView call{.command = "quit_app", .window_label = "main", .webview_label = "main",
                            .page_address = kServicePage, .main_frame = true, .invoke_key = ""};
    EXPECT_TRUE(std::holds_alternative<Drop>(check_page_call(call, context)));
}

TEST(Gate, DropLineNamesTheCommandAndNoKey) {
    const std::string line = drop_report_line("plugin:notification|notify", DropReason::WrongKey);
    EXPECT_EQ(line, "telvar: dropped a page call of `plugin:notification|notify` with a wrong invoke key");
    EXPECT_EQ(drop_report_line("quit_app", DropReason::SubFrame),
              "telvar: dropped a page call of `quit_app` from a sub-frame");

    // The page picks the name: it cannot break the line or end the quote.
    const std::string hostile = drop_report_line("x\n`\x1b[2Jy", DropReason::WrongKey);
    EXPECT_EQ(hostile, "telvar: dropped a page call of `x\\x0a\\x60\\x1b[2Jy` with a wrong invoke key");
    const std::string longer = drop_report_line(std::string(5000, 'a'), DropReason::WrongKey);
    EXPECT_LT(longer.size(), 300u);
}

// Grants of other shapes than the program's own: denials, entries for other
// origins, web-view patterns and checked own commands.
TEST(Gate, AppliesEveryKindOfGrant) {
    PermissionSet set;
    set.allowed["plugin:x|web"].push_back({OwnOrigin{}, {}, {net::Glob("panel-*")}, std::nullopt});
    set.allowed["plugin:x|remote"].push_back(
        {OtherOrigin{net::Glob("https://partner.example/*")}, {net::Glob("*")}, {}, std::nullopt});
    set.allowed["plugin:x|both"].push_back({OwnOrigin{}, {net::Glob("main")}, {}, std::nullopt});
    set.allowed["plugin:x|both"].push_back({OwnOrigin{}, {net::Glob("m*")}, {}, std::string("s")});
    set.allowed["plugin:x|denied"].push_back({OwnOrigin{}, {net::Glob("main")}, {}, std::nullopt});
    set.denied["plugin:x|denied"] = {};
    set.allowed["own_checked"].push_back({OwnOrigin{}, {net::Glob("main")}, {}, std::nullopt});
    set.app_commands_checked = true;

    const OriginClassifier origins = frontend_classifier();
    const GateContext context{kKey, origins, set};
    struct Case {
        const char* what;
        const char* command;
        const char* address;
        const char* window;
        const char* webview;
        std::optional<std::size_t> matched;  // nullopt: refused
    };
    for (const Case& c : std::initializer_list<Case>{
             {"web-view pattern matches", "plugin:x|web", "https://chat.telvar.app/", "any", "panel-1", 1},
             {"web-view pattern misses", "plugin:x|web", "https://chat.telvar.app/", "main", "main", std::nullopt},
             {"other origin matching its pattern", "plugin:x|remote", "https://partner.example/p", "w", "v", 1},
             {"other origin outside its pattern", "plugin:x|remote", "https://else.example/", "w", "v",
              std::nullopt},
             {"other-origin entry does not serve own pages", "plugin:x|remote", "https://chat.telvar.app/", "w",
              "v", std::nullopt},
             {"two entries match", "plugin:x|both", "https://chat.telvar.app/", "main", "v", 2},
             {"one of two entries matches", "plugin:x|both", "https://chat.telvar.app/", "mx", "v", 1},
             {"denied wins over allowed", "plugin:x|denied", "https://chat.telvar.app/", "main", "main",
              std::nullopt},
             {"checked own command with a grant", "own_checked", "https://chat.telvar.app/", "main", "main", 1},
             {"checked own command without a grant", "quit_app", "https://chat.telvar.app/", "main", "main",
              std::nullopt},
             {"channel fetch is exempt even when own commands are checked", "plugin:__channel__|fetch",
              "https://chat.telvar.app/", "main", "main", 0},
         }) {
        SCOPED_TRACE(c.what);
        const PageCallView call{.command = c.command, .window_label = c.window, .webview_label = c.webview,
                                .page_address = c.address, .main_frame = true, .invoke_key = kKey};
        const GateDecision decision = check_page_call(call, context);
        if (c.matched) {
            ASSERT_TRUE(std::holds_alternative<Pass>(decision));
            EXPECT_EQ(std::get<Pass>(decision).matched.size(), *c.matched);
        } else {
            ASSERT_TRUE(std::holds_alternative<Refuse>(decision));
            EXPECT_EQ(std::get<Refuse>(decision).text, not_allowed(c.command));
        }
    }
}

TEST(OriginClassifier, RemembersOnlyTheLastAddress) {
    const OriginClassifier origins = frontend_classifier();
    // Alternate so a stale cache entry would answer wrongly.
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(origins.classify("https://chat.telvar.app/a"), PageOrigin::Own);
        EXPECT_EQ(origins.classify("https://chat.telvar.app/a"), PageOrigin::Own);
        EXPECT_EQ(origins.classify("http://chat.telvar.app/a"), PageOrigin::Other);
        EXPECT_EQ(origins.classify("https://chat.telvar.app/b"), PageOrigin::Own);
    }
    // Copies share nothing observable.
    const OriginClassifier copy = origins;
    EXPECT_EQ(copy.classify("https://example.com/"), PageOrigin::Other);
    EXPECT_EQ(origins.classify("https://chat.telvar.app/b"), PageOrigin::Own);
}

TEST(OriginClassifier, ComparesWithTheFrontendsEffectivePort) {
    struct Case {
        const char* frontend;
        const char* page;
        PageOrigin expected;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"https://chat.telvar.app:443/", "https://chat.telvar.app/", PageOrigin::Own},
             {"https://chat.telvar.app/", "https://chat.telvar.app:443/", PageOrigin::Own},
             {"https://127.0.0.1:8443/", "https://127.0.0.1:8443/x", PageOrigin::Own},
             {"https://127.0.0.1:8443/", "https://127.0.0.1/x", PageOrigin::Other},
             {"https://127.0.0.1:8443/", "https://localhost:8443/x", PageOrigin::Other},
             {"http://localhost:80/", "http://localhost/", PageOrigin::Own},
             // Text after the first "/" is path, whatever it looks like.
             {"https://chat.telvar.app/", "https://chat.telvar.app/@example.com/", PageOrigin::Own},
             {"https://chat.telvar.app/", "https://chat.telvar.app//example.com:1/", PageOrigin::Own},
             {"https://chat.telvar.app/", "https://chat.telvar.app\\@example.com/", PageOrigin::Own},
             {"https://chat.telvar.app/", "https://chat.telvar.app@example.com/", PageOrigin::Other},
             {"https://chat.telvar.app/", "https://chat.telvar.app:443@example.com/", PageOrigin::Other},
             {"https://chat.telvar.app/", "https://chat.telvar.app.example.com/", PageOrigin::Other},
             {"https://chat.telvar.app/", "  https://chat.telvar.app/", PageOrigin::Own},
             {"https://chat.telvar.app/", "https://chat.telvar.app", PageOrigin::Own},
             {"https://chat.telvar.app/", "https://chat.telvar.app:/", PageOrigin::Own},
             {"https://[::1]:8443/", "https://[::1]:8443/x", PageOrigin::Own},
             {"https://[::1]:8443/", "https://[0:0::1]:8443/x", PageOrigin::Own},
             {"https://[::1]:8443/", "https://[::2]:8443/x", PageOrigin::Other},
             {"https://chat.telvar.app/", "wss://chat.telvar.app/", PageOrigin::Other},
             {"https://chat.telvar.app/", "blob:https://chat.telvar.app/3f2a", PageOrigin::Other},
         }) {
        auto frontend = net::Url::parse(c.frontend);
        ASSERT_TRUE(frontend.ok()) << c.frontend;
        EXPECT_EQ(classify_origin(frontend.value(), c.page), c.expected) << c.frontend << " vs " << c.page;
    }
    EXPECT_FALSE(OriginClassifier::from_address("no scheme").ok());
}

TEST(SplitCommand, SplitsFacilityNamesAtTheFirstBar) {
    struct Case {
        const char* name;
        std::optional<std::pair<const char*, const char*>> facility;  // nullopt: own command
        const char* not_found;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"plugin:window|close", std::pair{"window", "close"}, "Command close not found"},
             {"plugin:window-state|save_window_state", std::pair{"window-state", "save_window_state"},
              "Command save_window_state not found"},
             {"plugin:window", std::pair{"window", ""}, "Command  not found"},
             {"plugin:a|b|c", std::pair{"a", "b|c"}, "Command b|c not found"},
             {"plugin:|x", std::pair{"", "x"}, "Command x not found"},
             {"plugin:__channel__|fetch", std::pair{"__channel__", "fetch"}, "Command fetch not found"},
             {"quit_app", std::nullopt, "Command quit_app not found"},
             {"Plugin:window|close", std::nullopt, "Command Plugin:window|close not found"},
             {"", std::nullopt, "Command  not found"},
         }) {
        SCOPED_TRACE(c.name);
        const CommandTarget target = split_command(c.name);
        if (c.facility) {
            const auto* facility = std::get_if<FacilityCommand>(&target);
            ASSERT_NE(facility, nullptr);
            EXPECT_EQ(facility->facility, c.facility->first);
            EXPECT_EQ(facility->command, c.facility->second);
            EXPECT_EQ(facility_not_found_text(*facility), "plugin " + std::string(c.facility->first) + " not found");
        } else {
            ASSERT_TRUE(std::holds_alternative<OwnCommand>(target));
            EXPECT_EQ(std::get<OwnCommand>(target).name, c.name);
        }
        EXPECT_EQ(command_not_found_text(target), c.not_found);
    }
}

}  // namespace
}  // namespace telvar::bridge
