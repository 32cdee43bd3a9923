// The single-instance hand-off between real processes on a private session
// bus: the probe program runs the module exactly as the application does.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

#include <nlohmann/json.hpp>

#include "harness.hpp"

namespace {

using telvar::desktop::test::ChildProcess;
using telvar::desktop::test::CommandResult;
using telvar::desktop::test::PrivateBus;
using telvar::desktop::test::SpawnOptions;
using telvar::desktop::test::TempDir;
using namespace std::chrono_literals;

constexpr const char* kProbe = SINGLE_INSTANCE_PROBE;
// Written out here and not derived with the module's functions, so that a change in the derivation
// shows up as a start that cannot be reached. The path is the name with a leading "/" and its dots
// turned into slashes.
constexpr const char* kName = "com.telvar.app.SingleInstance";
constexpr const char* kPath = "/com/telvar/app/SingleInstance";

struct Handoff {
    std::vector<std::string> argv;
    std::string cwd;
    // Starts as true, the value the tests reject, so that a result that was never filled in cannot
    // pass for a hand-off on the worker thread.
    bool on_gui_thread = true;
};

// Parses "begin <json argv> <json cwd> gui=<0|1>".
std::optional<Handoff> parse_begin(const std::string& line) {
    // The blank after "begin" matters: it keeps "begin-open" and "begin-activate" lines out, which
    // parse_begin_open reads.
    if (line.rfind("begin ", 0) != 0) return std::nullopt;
    // Searched from the end, because an argument or the directory may itself contain " gui=". The
    // 6 below is the length of "begin ".
    const auto gui = line.rfind(" gui=");
    const std::string middle = line.substr(6, gui - 6);
    // The argv array ends at the last "] " before the cwd string.
    const auto split = middle.rfind("] \"");
    if (split == std::string::npos) return std::nullopt;
    Handoff h;
    // For ["a","b"] "/tmp" the match is at the "]": one character more completes the array, and
    // two more than the match lead to the opening quote of the directory. The last match is used
    // because an argument ending in "] " produces the same three characters earlier.
    h.argv = nlohmann::json::parse(middle.substr(0, split + 1)).get<std::vector<std::string>>();
    h.cwd = nlohmann::json::parse(middle.substr(split + 2)).get<std::string>();
    h.on_gui_thread = line.substr(gui + 5) == "1";
    return h;
}

struct OpenOrActivate {
    std::vector<std::string> uris;  // Open only
    // The two tokens arrive as one array in this order, the activation token first; a token that
    // was not sent is an empty string.
    std::string activation_token;
    std::string startup_id;
};

// Parses "begin-open <json uris> <json tokens> gui=<0|1>" and
// "begin-activate <json tokens> gui=<0|1>".
std::optional<OpenOrActivate> parse_begin_open(const std::string& line) {
    const bool open = line.rfind("begin-open ", 0) == 0;
    if (!open && line.rfind("begin-activate ", 0) != 0) return std::nullopt;
    const auto gui = line.rfind(" gui=");
    // The two prefixes differ in length, so the text starts after the first blank and not at a
    // fixed offset; it ends before the last " gui=".
    const std::string middle = line.substr(line.find(' ') + 1, gui - line.find(' ') - 1);
    OpenOrActivate h;
    std::string tokens = middle;
    if (open) {
        const auto split = middle.find("] [");
        if (split == std::string::npos) return std::nullopt;
        h.uris = nlohmann::json::parse(middle.substr(0, split + 1)).get<std::vector<std::string>>();
        tokens = middle.substr(split + 2);
    }
    const auto pair = nlohmann::json::parse(tokens).get<std::vector<std::string>>();
    if (pair.size() != 2) return std::nullopt;
    h.activation_token = pair[0];
    h.startup_id = pair[1];
    return h;
}

// Each test gets a bus and a home directory of its own, so the well-known name is free at the
// start and can clash neither with another test nor with a real instance on the desktop.
class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus_.ok()) << "the private dbus-daemon did not start";
        ASSERT_FALSE(home_.path().empty());
        std::filesystem::create_directories(home_.path() + "/run");
        std::filesystem::create_directories(home_.path() + "/work");
    }

    // Variables without a value are to be absent in the child. With DISPLAY set, a D-Bus client
    // may start or find a bus through the display when no address is given, and the starter
    // variables could lead to yet another bus; the test that unsets the address relies on neither
    // happening.
    std::map<std::string, std::optional<std::string>> env() const {
        return {
            {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
            {"HOME", home_.path()},
            {"XDG_RUNTIME_DIR", home_.path() + "/run"},
            {"TMPDIR", home_.path()},
            {"DISPLAY", std::nullopt},
            {"DBUS_STARTER_ADDRESS", std::nullopt},
            {"DBUS_STARTER_BUS_TYPE", std::nullopt},
        };
    }

    SpawnOptions probe(std::vector<std::string> args = {}, std::string cwd = {}) const {
        SpawnOptions o;
        // Tokens inherited from the desktop or terminal that runs the tests would travel with the
        // hand-off and spoil the comparisons. Tests that want a token set it on the returned
        // options.
        o.env["XDG_ACTIVATION_TOKEN"] = std::nullopt;
        o.env["DESKTOP_STARTUP_ID"] = std::nullopt;
        o.argv = {kProbe};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        for (auto& [k, v] : env()) o.env[k] = v;
        o.cwd = cwd.empty() ? home_.path() + "/work" : cwd;
        return o;
    }

    // A first instance of a build that knows ExecuteCallback alone: later
    // starts fall back to it and send their whole command line.
    SpawnOptions older_probe() const {
        SpawnOptions o = probe();
        o.env["PROBE_OLDER_BUILD"] = "1";
        return o;
    }

    // Returns once the child has printed "primary". Starting a second process before that would be
    // a race for the name, with either one able to win.
    std::unique_ptr<ChildProcess> start_primary(SpawnOptions options) {
        auto child = std::make_unique<ChildProcess>(options);
        const auto line = child->read_line();
        EXPECT_EQ(line.value_or("<nothing>"), "primary") << child->stderr_text();
        return child;
    }

    CommandResult tool(std::vector<std::string> argv) const {
        SpawnOptions o;
        o.argv = std::move(argv);
        o.env = env();
        return telvar::desktop::test::run_command(o);
    }

    // `argv_text` is an array in GVariant text form, such as ['valid']. The call goes to the bus
    // directly, without a second probe, so a test can send command lines and directories that no
    // process has.
    CommandResult gdbus_handoff(const std::string& argv_text, const std::string& cwd) const {
        return tool({"/usr/bin/gdbus", "call", "--session", "--dest", kName, "--object-path", kPath,
                     "--method", "org.SingleInstance.DBus.ExecuteCallback", argv_text, cwd});
    }

    PrivateBus bus_;
    TempDir home_;
};

TEST_F(SingleInstanceTest, SecondStartHandsOverArgvAndCwdAndExitsZero) {
    auto first = start_primary(older_probe());
    // The second start reports its working directory as the system resolves it, so the expected
    // path has to be free of symbolic links too.
    const std::string work = std::filesystem::canonical(home_.path() + "/work").string();

    ChildProcess second(probe({"telvar://a/b", "--extra", ""}));
    EXPECT_EQ(second.read_line().value_or("<nothing>"), "secondary") << second.stderr_text();
    EXPECT_EQ(second.wait_exit(), 0);

    const auto begin = first->wait_for_line("begin ");
    ASSERT_TRUE(begin) << first->stderr_text();
    const auto handoff = parse_begin(*begin);
    ASSERT_TRUE(handoff) << *begin;
    // The whole command line travels, the program's own name included, and the empty last argument
    // must not be lost on the way.
    EXPECT_EQ(handoff->argv, (std::vector<std::string>{kProbe, "telvar://a/b", "--extra", ""}));
    EXPECT_EQ(handoff->cwd, work);
    EXPECT_FALSE(handoff->on_gui_thread) << "the hand-off must run on the bus worker thread";
    // The hand-off returns, and the request it posted reaches the GUI thread
    // (in either order).
    std::set<std::string> after = {first->read_line().value_or("<nothing>"),
                                   first->read_line().value_or("<nothing>")};
    EXPECT_EQ(after, (std::set<std::string>{"end", "shown"}));
}

TEST_F(SingleInstanceTest, SecondStartSendsItsLinkAndActivationTokensWithOpenOrActivate) {
    auto first = start_primary(probe());
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::optional<std::string>> env;
        const char* begins;
        std::vector<std::string> uris;
        std::string activation_token;
        std::string startup_id;
    };
    const std::vector<Case> cases = {
        {"a link and a Wayland token", {"telvar://a/b"}, {{"XDG_ACTIVATION_TOKEN", "wl-token-1"}}, "begin-open ",
         {"telvar://a/b"}, "wl-token-1", ""},
        {"an X11 startup id", {"telvar://c"}, {{"DESKTOP_STARTUP_ID", "launcher-42_TIME1234"}}, "begin-open ",
         {"telvar://c"}, "", "launcher-42_TIME1234"},
        {"no argument, both tokens", {}, {{"XDG_ACTIVATION_TOKEN", "t"}, {"DESKTOP_STARTUP_ID", "s"}},
         "begin-activate ", {}, "t", "s"},
        {"two arguments, no token", {"telvar://a", "--x"}, {}, "begin-activate ", {}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpawnOptions options = probe(c.args);
        for (const auto& [k, v] : c.env) options.env[k] = v;
        ChildProcess second(options);
        EXPECT_EQ(second.read_line().value_or("<nothing>"), "secondary") << second.stderr_text();
        EXPECT_EQ(second.wait_exit(5s), 0);
        const auto line = first->wait_for_line(c.begins);
        ASSERT_TRUE(line) << first->stderr_text();
        const auto handoff = parse_begin_open(*line);
        ASSERT_TRUE(handoff) << *line;
        EXPECT_EQ(handoff->uris, c.uris);
        EXPECT_EQ(handoff->activation_token, c.activation_token);
        EXPECT_EQ(handoff->startup_id, c.startup_id);
        // Reading up to "end" finishes this hand-off before the next case begins. Its "shown" line
        // may still be outstanding, which is why the cases wait for a line by its beginning and do
        // not count lines.
        EXPECT_EQ(first->wait_for_line("end").value_or("<nothing>"), "end");
    }
    // The program has no actions: ActivateAction is refused.
    const CommandResult action = tool({"/usr/bin/gdbus", "call", "--session", "--dest", kName, "--object-path", kPath,
                                       "--method", "org.freedesktop.Application.ActivateAction", "quit", "[]", "{}"});
    EXPECT_NE(action.status, 0);
    EXPECT_TRUE(first->running());
}

TEST_F(SingleInstanceTest, TwentySimultaneousStartsLeaveExactlyOnePrimary) {
    std::vector<std::unique_ptr<ChildProcess>> starts;
    for (int i = 0; i < 20; ++i) {
        // A different argument for each start, so that the hand-offs can be told apart later. As a
        // single argument it arrives as the one URI of an Open call.
        auto options = probe({"start-" + std::to_string(i)});
        // Long enough that hand-offs would overlap if they were not serialised.
        options.env["PROBE_HANDOFF_DELAY_MS"] = "20";
        starts.push_back(std::make_unique<ChildProcess>(options));
    }
    ChildProcess* primary = nullptr;
    int secondaries = 0;
    for (auto& child : starts) {
        // Outcomes are read in the order of starting, not of winning, so the primary may turn up
        // anywhere in the list. Its later output stays unread until the loop is done.
        const auto outcome = child->read_line();
        ASSERT_TRUE(outcome) << child->stderr_text();
        if (*outcome == "primary") {
            EXPECT_EQ(primary, nullptr) << "two processes claim to be the first instance";
            primary = child.get();
            continue;
        }
        EXPECT_EQ(*outcome, "secondary");
        EXPECT_EQ(child->wait_exit(), 0) << child->stderr_text();
        ++secondaries;
    }
    ASSERT_NE(primary, nullptr);
    EXPECT_EQ(secondaries, 19);
    EXPECT_TRUE(primary->running());

    // Each second start's call was served, one after the other: leaving out
    // the GUI thread's "shown" lines, every "begin" is followed by its "end".
    std::vector<std::string> events;
    std::set<std::string> senders;
    int ends = 0;
    // Twenty starts less the primary make 19 hand-offs. The loop stops at the last "end", since
    // "shown" lines may come after it; a lost hand-off shows as a line that never arrives.
    while (ends < 19) {
        const auto line = primary->read_line();
        ASSERT_TRUE(line) << "after " << ends << " hand-offs";
        if (*line == "shown") continue;
        if (*line == "end") {
            ++ends;
            // `events` alternates begin and end, so its size tells the state: odd while a hand-off
            // runs, even between two. A begin at an odd size would mean two at once, an end at an
            // even size one that never began.
            ASSERT_EQ(events.size() % 2, 1u) << "an end without its begin";
        } else {
            const auto open = parse_begin_open(*line);
            ASSERT_TRUE(open) << *line;
            ASSERT_EQ(events.size() % 2, 0u) << "a hand-off began while another ran";
            ASSERT_EQ(open->uris.size(), 1u);
            senders.insert(open->uris[0]);
        }
        events.push_back(*line);
    }
    // Nineteen different arguments: no start was served twice in place of another.
    EXPECT_EQ(senders.size(), 19u);
}

TEST_F(SingleInstanceTest, NameIsFreeAgainRightAfterTheFirstInstanceEnds) {
    // After SIGTERM the probe gives the name back itself and says so. After SIGKILL it cannot, and
    // the bus frees the name when it sees the connection close.
    for (const int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal == SIGTERM ? "normal exit" : "killed");
        auto first = start_primary(probe());
        first->send_signal(signal);
        if (signal == SIGTERM) {
            EXPECT_EQ(first->wait_for_line("released").value_or("<nothing>"), "released");
            EXPECT_EQ(first->wait_exit(), 0);
        } else {
            EXPECT_TRUE(first->wait_exit());
        }
        // Started with no pause: if the bus still held the old owner, this process would print
        // "secondary" or fail in its hand-off, and start_primary would report it.
        auto next = start_primary(probe());
        next->send_signal(SIGTERM);
        EXPECT_EQ(next->wait_exit(), 0);
    }
}

TEST_F(SingleInstanceTest, CallWithWrongBodyGetsAnErrorAndNoAction) {
    auto first = start_primary(probe());
    // The method takes an array of strings and one string. The rows miss that in different ways:
    // no arguments, one missing, a string where the array belongs, a number for the directory, and
    // one argument too many.
    const std::vector<std::vector<std::string>> bodies = {
        {},
        {"string:/tmp"},
        {"array:string:a,b"},
        {"string:a", "string:b"},
        {"array:string:a", "int32:1"},
        {"array:string:a", "string:/tmp", "string:extra"},
    };
    for (const auto& body : bodies) {
        std::vector<std::string> argv = {"/usr/bin/dbus-send", "--session", "--print-reply",
                                         std::string("--dest=") + kName, kPath,
                                         "org.SingleInstance.DBus.ExecuteCallback"};
        argv.insert(argv.end(), body.begin(), body.end());
        const CommandResult r = tool(argv);
        SCOPED_TRACE(::testing::PrintToString(body));
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find("org.freedesktop.DBus.Error.InvalidArgs"), std::string::npos) << r.err;
    }
    // The first action the instance takes is the one for the valid call.
    const CommandResult valid = gdbus_handoff("['valid']", "/");
    EXPECT_EQ(valid.status, 0) << valid.err;
    const auto line = first->read_line();
    ASSERT_TRUE(line);
    const auto handoff = parse_begin(*line);
    ASSERT_TRUE(handoff) << *line;
    EXPECT_EQ(handoff->argv, std::vector<std::string>{"valid"});
}

TEST_F(SingleInstanceTest, ManualCallIsAHandoffWithAnEmptyReply) {
    // This is the current build, not the older one: ExecuteCallback has to stay served next to the
    // newer interface, so that starts which know nothing else can still hand over.
    auto first = start_primary(probe());
    const CommandResult r = gdbus_handoff("['/any/program', 'x y', 'telvar://z']", "/somewhere");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "()\n");
    // A missing line becomes an empty text, which parse_begin turns down, so the assertion below
    // reports it and nothing is read from an empty optional.
    const auto handoff = parse_begin(first->read_line().value_or(""));
    ASSERT_TRUE(handoff);
    EXPECT_EQ(handoff->argv, (std::vector<std::string>{"/any/program", "x y", "telvar://z"}));
    EXPECT_EQ(handoff->cwd, "/somewhere");

    // Other members of the interface do not exist.
    const CommandResult other = tool({"/usr/bin/dbus-send", "--session", "--print-reply",
                                      std::string("--dest=") + kName, kPath,
                                      "org.SingleInstance.DBus.Other"});
    EXPECT_NE(other.status, 0);
    EXPECT_NE(other.err.find("org.freedesktop.DBus.Error.UnknownMethod"), std::string::npos)
        << other.err;
}

TEST_F(SingleInstanceTest, IntrospectionShowsTheMethodAndNoProperties) {
    auto first = start_primary(probe());
    const CommandResult xml = tool({"/usr/bin/gdbus", "introspect", "--session", "--dest", kName,
                                    "--object-path", kPath, "--xml"});
    ASSERT_EQ(xml.status, 0) << xml.err;
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.out.c_str(), &error);
    ASSERT_NE(node, nullptr) << error->message << "\n" << xml.out;
    // The lookup returns a pointer into `node` without a reference of its own, so `iface` and
    // `method` may be used only until `node` is released below. GDBus ends its info arrays with a
    // null pointer, so a null at index 1 means one method. An array may also be null altogether
    // when it has no members, hence the double checks further down.
    GDBusInterfaceInfo* iface = g_dbus_node_info_lookup_interface(node, "org.SingleInstance.DBus");
    ASSERT_NE(iface, nullptr) << xml.out;
    ASSERT_NE(iface->methods, nullptr);
    ASSERT_NE(iface->methods[0], nullptr);
    EXPECT_EQ(iface->methods[1], nullptr) << "one method only";
    const GDBusMethodInfo* method = iface->methods[0];
    EXPECT_STREQ(method->name, "ExecuteCallback");
    ASSERT_NE(method->in_args, nullptr);
    ASSERT_NE(method->in_args[0], nullptr);
    ASSERT_NE(method->in_args[1], nullptr);
    EXPECT_EQ(method->in_args[2], nullptr);
    EXPECT_STREQ(method->in_args[0]->name, "argv");
    EXPECT_STREQ(method->in_args[0]->signature, "as");
    EXPECT_STREQ(method->in_args[1]->name, "cwd");
    EXPECT_STREQ(method->in_args[1]->signature, "s");
    EXPECT_TRUE(method->out_args == nullptr || method->out_args[0] == nullptr);
    EXPECT_TRUE(iface->properties == nullptr || iface->properties[0] == nullptr);
    EXPECT_TRUE(iface->signals == nullptr || iface->signals[0] == nullptr);
    g_dbus_node_info_unref(node);

    const CommandResult all =
        tool({"/usr/bin/gdbus", "call", "--session", "--dest", kName, "--object-path", kPath,
              "--method", "org.freedesktop.DBus.Properties.GetAll", "org.SingleInstance.DBus"});
    EXPECT_EQ(all.status, 0) << all.err;
    // The reply is a tuple holding one empty dictionary; GVariant writes its type in front because
    // an empty one does not reveal it. An interface without properties thus answers GetAll with
    // success and not with an error.
    EXPECT_EQ(all.out, "(@a{sv} {},)\n");
}

TEST_F(SingleInstanceTest, WithoutAUsableBusEveryStartRunsUnenforced) {
    struct Case {
        const char* name;
        std::optional<std::string> address;
        const char* identifier;
        const char* expected;
    };
    // The two outcomes differ in how far the start got. "nobus" means that no connection came
    // about. In the last row the bus works, but the doubled dot leaves an empty element in the
    // name, which D-Bus does not allow, so the name cannot be claimed.
    const std::vector<Case> cases = {
        {"no such socket", "unix:path=" + home_.path() + "/no-bus", "com.telvar.app", "nobus"},
        {"malformed address", "not an address", "com.telvar.app", "nobus"},
        {"unset, no display", std::nullopt, "com.telvar.app", "nobus"},
        {"identifier giving no valid name", bus_.address(), "com..telvar", "unenforced"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two starts: without enforcement both run.
        std::vector<std::unique_ptr<ChildProcess>> runs;
        // The first run is kept alive while the second starts. Had it held the name, the second
        // would print "secondary" and exit.
        for (int i = 0; i < 2; ++i) {
            SpawnOptions o = probe();
            o.env["DBUS_SESSION_BUS_ADDRESS"] = c.address;
            o.env["PROBE_IDENTIFIER"] = c.identifier;
            runs.push_back(std::make_unique<ChildProcess>(o));
            EXPECT_EQ(runs.back()->read_line().value_or("<nothing>"), c.expected)
                << runs.back()->stderr_text();
        }
        for (auto& run : runs) {
            EXPECT_TRUE(run->running());
            run->send_signal(SIGTERM);
            EXPECT_EQ(run->wait_exit(), 0);
        }
    }
}

TEST(SingleInstanceBusPolicy, NameRefusedByTheBusRunsUnenforced) {
    TempDir dir;
    const std::string config = dir.path() + "/deny-own.conf";
    {
        std::string text = telvar::desktop::test::read_file(PrivateBus::default_config());
        const std::string deny = "<deny own=\"com.telvar.app.SingleInstance\"/>\n  </policy>";
        // Replaces the 9 characters of the first closing policy tag with the deny rule and a new
        // closing tag. The rule thus becomes the last in its policy, where it overrides earlier
        // rules that allow owning names. If the tag is not found, replace throws and the test
        // fails.
        text.replace(text.find("</policy>"), 9, deny);
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before the daemon reads it.
        std::ofstream(config) << text;
    }
    PrivateBus bus(config);
    ASSERT_TRUE(bus.ok());
    SpawnOptions o;
    o.argv = {kProbe};
    o.env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"HOME", dir.path()}};
    ChildProcess run(o);
    EXPECT_EQ(run.read_line().value_or("<nothing>"), "unenforced") << run.stderr_text();
    run.send_signal(SIGTERM);
    EXPECT_EQ(run.wait_exit(), 0);
}

// A bus daemon that takes the socket but never answers (stopped here) is
// no bus: the start goes on without enforcement after a bounded wait.
TEST_F(SingleInstanceTest, AStoppedBusCountsAsNoBusAfterABoundedWait) {
    auto r = tool({"/usr/bin/gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                   "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                   "org.freedesktop.DBus"});
    const auto space = r.out.find(' ');
    ASSERT_TRUE(r.status == 0 && space != std::string::npos) << r.out << r.err;
    // The reply reads like "(uint32 1234,)": the number starts after the blank, and stoi stops at
    // the comma.
    const pid_t daemon = std::stoi(r.out.substr(space + 1));
    // The stopped daemon's socket still listens, so the system accepts the connection, but nobody
    // answers the authentication. The probe meets silence here and not a refused connection.
    ASSERT_EQ(kill(daemon, SIGSTOP), 0);
    const auto started = std::chrono::steady_clock::now();
    ChildProcess child(probe());
    const auto outcome = child.read_line();
    const auto took = std::chrono::steady_clock::now() - started;
    // Woken before anything is checked, because a stopped process does not act on an ordinary
    // termination signal until it continues, and the fixture still has to end this daemon.
    kill(daemon, SIGCONT);
    EXPECT_EQ(outcome.value_or("<nothing>"), "nobus") << child.stderr_text();
    // The module waits 3 s for the bus, and up to 2 s more for the
    // cancelled attempt to end; without its own bound the start would wait
    // for GDBus's 25 s. The margin is for a loaded machine, where the
    // probe's own start takes seconds.
    EXPECT_LT(took, 15s);
}

TEST_F(SingleInstanceTest, NonUtf8ArgumentsAndDirectoryAreSentSafely) {
    // The older build is needed here because the whole command line and the directory have to
    // travel; Open and Activate would not carry them.
    auto first = start_primary(older_probe());
    // D-Bus strings must be valid UTF-8, and a bus drops a sender that breaks this. The two bad
    // bytes each become U+FFFD in the argument, but the directory is sent as an empty string: with
    // replaced bytes it would be the path of a different directory.
    const std::string odd_dir = home_.path() + "/dir-\xff\xfe";
    std::filesystem::create_directories(odd_dir);

    ChildProcess second(probe({"ok", "bad-\xff\xfe-end"}, odd_dir));
    EXPECT_EQ(second.read_line().value_or("<nothing>"), "secondary") << second.stderr_text();
    EXPECT_EQ(second.wait_exit(), 0);

    const auto handoff = parse_begin(first->wait_for_line("begin ").value_or(""));
    ASSERT_TRUE(handoff);
    EXPECT_EQ(handoff->argv,
              (std::vector<std::string>{kProbe, "ok", "bad-\xEF\xBF\xBD\xEF\xBF\xBD-end"}));
    EXPECT_EQ(handoff->cwd, "");
    EXPECT_TRUE(first->running());
}

}  // namespace
