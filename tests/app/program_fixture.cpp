#include "program_fixture.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

namespace telvar::test {

std::string telvar_program() { return TELVAR_PROGRAM; }
std::string shell_probe_program() { return TELVAR_SHELL_PROBE; }

std::string query_value(const std::string& value) {
    std::string out;
    for (unsigned char c : value) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            static const char* hex = "0123456789ABCDEF";
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string scenario_url(const std::string& origin, const std::vector<std::pair<std::string, std::string>>& params) {
    std::string url = origin + "/bridge.html";
    char sep = '?';
    for (const auto& [key, value] : params) {
        url += sep + key + "=" + query_value(value);
        sep = '&';
    }
    return url;
}

OwnDisplay::OwnDisplay(const std::vector<std::string>& extra_args) {
    if (const char* display = std::getenv("DISPLAY")) previous_ = display;
    // The server picks a free display number and writes it once it accepts
    // clients. The screen is that of the suite's display, so the pointer
    // rests at the same place.
    std::vector<std::string> argv{"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    server_ = std::make_unique<ChildProcess>(command(std::move(argv)));
    auto number = server_->read_line();
    if (!number || number->empty()) return;
    name_ = ":" + *number;
    setenv("DISPLAY", name_.c_str(), 1);
}

OwnDisplay::~OwnDisplay() {
    if (previous_)
        setenv("DISPLAY", previous_->c_str(), 1);
    else
        unsetenv("DISPLAY");
    if (server_ && server_->running()) {
        server_->send_signal(SIGTERM);
        server_->wait_exit(std::chrono::seconds(5));
    }
}

std::string OwnDisplay::error() const { return server_ ? server_->stderr_text() : std::string(); }

void OwnDisplayProgramTest::SetUp() {
    ProgramTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // With this file GTK takes itself for a Flatpak app and leaves out
    // _NET_WM_PID, so no window could be told by its process.
    ASSERT_FALSE(std::filesystem::exists("/.flatpak-info"))
        << "/.flatpak-info exists on this machine (a bubblewrap sandbox run as root with the session bus "
           "socket directly in / leaves it behind); remove it";
    display_ = std::make_unique<OwnDisplay>();
    ASSERT_TRUE(display_->ok()) << "Xvfb did not start: " << display_->error();
}

void ProgramTest::SetUp() {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (tools/test runs the suite under Xvfb)";
    if (!TELVAR_TEST_OVERRIDES_ON)
        GTEST_SKIP() << "needs a test build (-DTELVAR_TEST_OVERRIDES=ON, as tools/test configures) to point the "
                        "program at the local page server";
    home_ = std::make_unique<TempDir>();
    pki_ = home_->path() + "/pki";
    auto pki = run_command(command({"/bin/sh", std::string(TELVAR_TEST_SUPPORT_DIR) + "/pki.sh", pki_}));
    ASSERT_TRUE(pki.ok()) << pki.failure();
    for (const char* dir : {"/config", "/data", "/cache", "/runtime", "/tmp"})
        std::system(("mkdir -p -m 700 '" + home_->path() + dir + "'").c_str());
    server_ = std::make_unique<ChildProcess>(command(
        {"/usr/bin/env", "python3", std::string(TELVAR_SOURCE_DIR) + "/tests/app/page_server.py", "--dir",
         std::string(TELVAR_SOURCE_DIR) + "/tests/app/pages", "--cert", pki_ + "/server.pem", "--key",
         pki_ + "/server.key", "--second-port", "0"}));
    auto line = server_->wait_for_line("PORT ");
    ASSERT_TRUE(line) << "the page server did not start: " << server_->describe();
    port_ = std::stoi(line->substr(5));
    auto second = server_->wait_for_line("SECOND_PORT ");
    ASSERT_TRUE(second) << "the page server did not open its second port: " << server_->describe();
    second_port_ = std::stoi(second->substr(12));
    bus_ = std::make_unique<PrivateBus>();
    ASSERT_TRUE(bus_->ok()) << "the private dbus-daemon did not start";
}

std::map<std::string, std::optional<std::string>> ProgramTest::program_env() const {
    const std::string& h = home_->path();
    std::map<std::string, std::optional<std::string>> env{
        {"HOME", h},
        {"XDG_CONFIG_HOME", h + "/config"},
        {"XDG_DATA_HOME", h + "/data"},
        {"XDG_CACHE_HOME", h + "/cache"},
        {"XDG_RUNTIME_DIR", h + "/runtime"},
        {"TMPDIR", h + "/tmp"},
        {"GSETTINGS_BACKEND", "memory"},
        {"NO_AT_BRIDGE", "1"},
        {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
        {"TELVAR_TEST_FRONTEND_ADDRESS", "https://127.0.0.1:" + std::to_string(port_) + "/"},
        {"TELVAR_TEST_TRUSTED_CERT", pki_ + "/server.pem"},
        {"APPIMAGE", std::nullopt},
        // A launcher's activation token belongs to one start only.
        {"XDG_ACTIVATION_TOKEN", std::nullopt},
        {"DESKTOP_STARTUP_ID", std::nullopt},
    };
    if (bus_ && bus_->ok())
        env["DBUS_SESSION_BUS_ADDRESS"] = bus_->address();
    else
        env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
    return env;
}

namespace {

// Messages of other libraries that are not faults of the program, each
// with the reason it is let through. Matched as text inside the line.
struct KnownNoise {
    const char* level;  // "WARNING **: " or "CRITICAL **: "
    const char* text;   // the message, as the library writes it
};
const std::vector<KnownNoise> kKnownNoise = {
    // WebKit's UI side, without a log domain, when GTK has no GL (the
    // renderer tests turn it off with GDK_DEBUG): WebKit then draws
    // without hardware acceleration, as the program wants there.
    {"WARNING **: ", "Disabled hardware acceleration because GTK failed to initialize GL"},
};

bool is_known_noise(const std::string& line) {
    for (const auto& noise : kKnownNoise) {
        const auto level = line.find(noise.level);
        if (level != std::string::npos && line.find(noise.text, level) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

std::vector<std::string> stderr_faults(const std::string& text) {
    std::vector<std::string> faults;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // GLib writes "(program:pid): Domain-LEVEL **: ..." and, for a
        // message without a log domain (the program's own code sets none),
        // "(program:pid): LEVEL **: ...".
        // WebKit's helper processes write to the same standard error;
        // their domain-less warnings are WebKit's, not ours. They go by
        // WebKit's names, or, in the sandbox's process namespace, by
        // GLib's stand-in name "process".
        const bool critical = line.find("CRITICAL **") != std::string::npos;
        const auto warning = line.find("): WARNING **");
        const auto process = warning == std::string::npos ? std::string::npos : line.rfind('(', warning);
        const bool helper = process != std::string::npos &&
                            (line.compare(process, 7, "(WebKit") == 0 || line.compare(process, 9, "(process:") == 0);
        const bool own_warning = warning != std::string::npos && !helper;
        if ((critical || own_warning) && !is_known_noise(line)) faults.push_back(line);
    }
    return faults;
}

std::unique_ptr<ChildProcess> ProgramTest::start(const std::string& program, std::vector<std::string> args,
                                                 std::map<std::string, std::optional<std::string>> extra_env) {
    SpawnOptions options;
    options.argv = {program};
    for (auto& a : args) options.argv.push_back(std::move(a));
    options.env = program_env();
    for (auto& [k, v] : extra_env) options.env[k] = v;
    // A CRITICAL is a fault that happened to be survived: it fails the test
    // that caused it, as GLib's own test runner makes criticals fatal.
    options.on_end = [program](const std::string& err) {
        const auto faults = stderr_faults(err);
        if (faults.empty()) return;
        std::string shown;
        for (const auto& line : faults) shown += "\n  " + line;
        ADD_FAILURE() << program << " printed " << faults.size() << " fault(s) on standard error:" << shown;
    };
    return std::make_unique<ChildProcess>(options);
}

nlohmann::json ProgramTest::reports() const {
    auto r = run_command(command({"/usr/bin/curl", "-sS", "--fail", "--cacert", pki_ + "/ca.pem",
                                  "https://127.0.0.1:" + std::to_string(port_) + "/__reports"}));
    if (!r.ok()) {
        ADD_FAILURE() << "the page server gave no reports: " << r.failure();
        return nlohmann::json::array();
    }
    auto parsed = nlohmann::json::parse(r.out, nullptr, false);
    if (!parsed.is_array()) {
        ADD_FAILURE() << "the page server's reports are no JSON array: " << r.out;
        return nlohmann::json::array();
    }
    // The server takes objects only; anything else would throw in the
    // tests' r.value(...).
    nlohmann::json objects = nlohmann::json::array();
    for (auto& report : parsed)
        if (report.is_object()) objects.push_back(std::move(report));
    return objects;
}

nlohmann::json ProgramTest::wait_report(const std::function<bool(const nlohmann::json&)>& pred,
                                        std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    do {
        for (const auto& r : reports())
            if (pred(r)) return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < end);
    return nullptr;
}

void ProgramTest::post_report(const nlohmann::json& report) const {
    auto r = run_command(command({"/usr/bin/curl", "-sS", "--fail", "--cacert", pki_ + "/ca.pem", "-X", "POST",
                                  "--data", report.dump(), own_origin() + "/__report"}));
    ASSERT_TRUE(r.ok()) << r.failure();
}

void ProgramTest::set_root(const std::string& location) const {
    auto r = run_command(command({"/usr/bin/curl", "-sS", "--fail", "--cacert", pki_ + "/ca.pem", "-X", "POST",
                                  "--data", nlohmann::json{{"location", location}}.dump(),
                                  "https://127.0.0.1:" + std::to_string(port_) + "/__root"}));
    ASSERT_TRUE(r.ok()) << r.failure();
}

std::vector<nlohmann::json> ProgramTest::reports_of(const std::string& type, const std::string& tag) const {
    std::vector<nlohmann::json> found;
    for (const auto& r : reports())
        if (r.value("type", "") == type && (tag.empty() || r.value("tag", "") == tag)) found.push_back(r);
    std::stable_sort(found.begin(), found.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
        return a.value("seq", 0) < b.value("seq", 0);
    });
    return found;
}

int ProgramTest::count_reports(const std::string& type) const {
    int n = 0;
    for (const auto& r : reports())
        if (r.value("type", "") == type) ++n;
    return n;
}

std::string ProgramTest::find_window(pid_t pid) const {
    // Other programs on the same display (parallel tests) create and destroy
    // windows while the probe walks the tree; a window gone between two of
    // its requests ends it with an X error. Such a search is made again.
    // The probe itself looks for the window until its deadline.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(kWaitDeadline);
    const auto end = std::chrono::steady_clock::now() + kWaitDeadline;
    CommandResult r;
    do {
        r = run_command(command({TELVAR_X11_PROBE, "find", std::to_string(pid), std::to_string(seconds.count())}),
                        kWaitDeadline + std::chrono::seconds(30));
    } while (r.status != 0 && r.err.find("X Error") != std::string::npos && std::chrono::steady_clock::now() < end);
    if (!r.ok()) {
        ADD_FAILURE() << "no window of process " << pid << " found: " << r.failure();
        return "";
    }
    std::string id = r.out;
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return id;
}

std::optional<std::map<std::string, std::string>> ProgramTest::try_window_props(const std::string& wid,
                                                                                std::string* error) const {
    // A window restored very large costs the X server a surface of that
    // size; under load its answers then take a while.
    auto r = run_command(command({TELVAR_X11_PROBE, "props", wid}));
    if (!r.ok()) {
        if (error) *error = r.failure();
        return std::nullopt;
    }
    std::map<std::string, std::string> props;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        auto eq = line.find('=');
        if (eq != std::string::npos) props[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return props;
}

std::map<std::string, std::string> ProgramTest::window_props(const std::string& wid) const {
    std::string error;
    auto props = try_window_props(wid, &error);
    if (!props) {
        ADD_FAILURE() << "the properties of window " << wid << " could not be read: " << error;
        return {};
    }
    return *props;
}

std::optional<long> ProgramTest::window_number(const std::string& wid, const std::string& key) const {
    const auto props = window_props(wid);
    const auto it = props.find(key);
    if (it == props.end()) {
        ADD_FAILURE() << "window " << wid << " has no property " << key;
        return std::nullopt;
    }
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(it->second.c_str(), &end, 10);
    if (it->second.empty() || *end != '\0' || errno != 0) {
        ADD_FAILURE() << "window " << wid << "'s " << key << " is no number: \"" << it->second << "\"";
        return std::nullopt;
    }
    return value;
}

bool ProgramTest::x11(const std::vector<std::string>& args) const {
    SpawnOptions options;
    options.argv = {TELVAR_X11_PROBE};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    auto r = run_command(options);
    if (!r.ok()) ADD_FAILURE() << r.failure();
    return r.ok();
}

bool ProgramTest::wait_window_prop(const std::string& wid, const std::string& key, const std::string& value,
                                   std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::string error;
    do {
        if (auto props = try_window_props(wid, &error)) {
            if ((*props)[key] == value) return true;
            error.clear();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < end);
    if (!error.empty()) ADD_FAILURE() << "the properties of window " << wid << " could not be read: " << error;
    return false;
}

bool ProgramTest::hide_window(const std::string& wid) const {
    x11({"delete", wid});
    return wait_window_prop(wid, "mapped", "0");
}

std::size_t ProgramTest::next_report_seq() const {
    std::size_t next = 0;
    for (const auto& r : reports()) next = std::max(next, r.value("seq", std::size_t{0}) + 1);
    return next;
}

bool ProgramTest::wait_page_focused(std::size_t from, std::chrono::milliseconds timeout) const {
    return !wait_report(
                [&](const nlohmann::json& r) {
                    return r.value("type", "") == "focus" && r.value("seq", std::size_t{0}) >= from &&
                           r.value("hasFocus", false);
                },
                timeout)
                .is_null();
}

bool ProgramTest::wait_page_unfocused(std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    do {
        nlohmann::json latest;
        for (const auto& r : reports())
            if (latest.is_null() || r.value("seq", std::size_t{0}) > latest.value("seq", std::size_t{0})) latest = r;
        if (!latest.is_null() && !latest.value("hasFocus", true)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

bool ProgramTest::take_focus_away(const std::string& wid) const {
    x11({"resize", wid, "800", "600"});
    // The program focuses its window when it restores it; hand the focus
    // back to whatever is under the pointer.
    x11({"unfocus", wid});
    return wait_page_unfocused();
}

CommandResult ProgramTest::run_tool(std::vector<std::string> argv, std::chrono::milliseconds timeout) const {
    SpawnOptions options;
    options.argv = std::move(argv);
    options.env = program_env();
    return run_command(options, timeout);
}

}  // namespace telvar::test
