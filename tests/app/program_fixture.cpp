#include "program_fixture.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace telvar::test {

std::string telvar_program() { return TELVAR_PROGRAM; }
std::string shell_probe_program() { return TELVAR_SHELL_PROBE; }

std::string scenario_url(const std::string& origin, const std::vector<std::pair<std::string, std::string>>& params) {
    std::string url = origin + "/bridge.html";
    char sep = '?';
    for (const auto& [key, value] : params) {
        url += sep + key + "=";
        sep = '&';
        for (unsigned char c : value) {
            if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
                url += static_cast<char>(c);
            } else {
                static const char* hex = "0123456789ABCDEF";
                url += '%';
                url += hex[c >> 4];
                url += hex[c & 15];
            }
        }
    }
    return url;
}

void ProgramTest::SetUp() {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (tools/test runs the suite under Xvfb)";
    home_ = std::make_unique<TempDir>();
    pki_ = home_->path() + "/pki";
    auto pki = run_command(command({"/bin/sh", std::string(TELVAR_TEST_SUPPORT_DIR) + "/pki.sh", pki_}));
    ASSERT_EQ(pki.status, 0) << pki.err;
    for (const char* dir : {"/config", "/data", "/cache", "/runtime", "/tmp"})
        std::system(("mkdir -p -m 700 '" + home_->path() + dir + "'").c_str());
    server_ = std::make_unique<ChildProcess>(command(
        {"/usr/bin/env", "python3", std::string(TELVAR_SOURCE_DIR) + "/tests/app/page_server.py", "--dir",
         std::string(TELVAR_SOURCE_DIR) + "/tests/app/pages", "--cert", pki_ + "/server.pem", "--key",
         pki_ + "/server.key", "--second-port", "0"}));
    auto line = server_->wait_for_line("PORT ", std::chrono::seconds(10));
    ASSERT_TRUE(line) << "page server did not start: " << server_->stderr_text();
    port_ = std::stoi(line->substr(5));
    auto second = server_->wait_for_line("SECOND_PORT ", std::chrono::seconds(10));
    ASSERT_TRUE(second) << server_->stderr_text();
    second_port_ = std::stoi(second->substr(12));
    bus_ = std::make_unique<PrivateBus>();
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
    };
    if (bus_ && bus_->ok())
        env["DBUS_SESSION_BUS_ADDRESS"] = bus_->address();
    else
        env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
    return env;
}

std::unique_ptr<ChildProcess> ProgramTest::start(const std::string& program, std::vector<std::string> args,
                                                 std::map<std::string, std::optional<std::string>> extra_env) {
    SpawnOptions options;
    options.argv = {program};
    for (auto& a : args) options.argv.push_back(std::move(a));
    options.env = program_env();
    for (auto& [k, v] : extra_env) options.env[k] = v;
    return std::make_unique<ChildProcess>(options);
}

nlohmann::json ProgramTest::reports() const {
    auto r = run_command(command({"/usr/bin/curl", "-s", "--cacert", pki_ + "/ca.pem",
                           "https://127.0.0.1:" + std::to_string(port_) + "/__reports"}));
    auto parsed = nlohmann::json::parse(r.out, nullptr, false);
    return parsed.is_discarded() ? nlohmann::json::array() : parsed;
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

void ProgramTest::set_root(const std::string& location) const {
    auto r = run_command(command({"/usr/bin/curl", "-s", "--cacert", pki_ + "/ca.pem", "-X", "POST", "--data",
                                  nlohmann::json{{"location", location}}.dump(),
                                  "https://127.0.0.1:" + std::to_string(port_) + "/__root"}));
    ASSERT_EQ(r.status, 0) << r.err;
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
    auto r = run_command(command({TELVAR_X11_PROBE, "find", std::to_string(pid)}), std::chrono::seconds(15));
    std::string id = r.out;
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return r.status == 0 ? id : "";
}

std::map<std::string, std::string> ProgramTest::window_props(const std::string& wid) const {
    auto r = run_command(command({TELVAR_X11_PROBE, "props", wid}));
    std::map<std::string, std::string> props;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        auto eq = line.find('=');
        if (eq != std::string::npos) props[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return props;
}

void ProgramTest::x11(const std::vector<std::string>& args) const {
    SpawnOptions options;
    options.argv = {TELVAR_X11_PROBE};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    run_command(options);
}

}  // namespace telvar::test
