// Runs the real program (or the probe build of it) against a local HTTPS
// page server with a test CA, in a throw-away home, and reads back what the
// page reported.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "harness.hpp"

namespace telvar::test {
using namespace ::telvar::desktop::test;

inline SpawnOptions command(std::vector<std::string> argv) {
    SpawnOptions options;
    options.argv = std::move(argv);
    return options;
}

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override;

    // Environment for the program: hermetic directories, the page server
    // as the frontend, its certificate trusted, a private session bus.
    std::map<std::string, std::optional<std::string>> program_env() const;
    std::unique_ptr<ChildProcess> start(const std::string& program, std::vector<std::string> args = {},
                                        std::map<std::string, std::optional<std::string>> extra_env = {});

    nlohmann::json reports() const;
    // Makes "/" of the page server redirect to `location` (a path such as
    // "/bridge.html?..." or a whole address).
    void set_root(const std::string& location) const;
    std::string own_origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
    // Reports of one type (and tag, when given), in arrival order.
    std::vector<nlohmann::json> reports_of(const std::string& type, const std::string& tag = "") const;
    // Waits until a report satisfies `pred`; returns it or null on time-out.
    nlohmann::json wait_report(const std::function<bool(const nlohmann::json&)>& pred,
                               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    int count_reports(const std::string& type) const;

    // x11_probe helpers.
    std::string find_window(pid_t pid) const;
    std::map<std::string, std::string> window_props(const std::string& wid) const;
    void x11(const std::vector<std::string>& args) const;

    std::unique_ptr<TempDir> home_;
    std::unique_ptr<PrivateBus> bus_;
    std::unique_ptr<ChildProcess> server_;
    std::string pki_;
    int port_ = 0;
    int second_port_ = 0;  // another https origin on the same host
};

// The address of pages/bridge.html on `origin` with its query parameters
// (values are percent-encoded here).
std::string scenario_url(const std::string& origin, const std::vector<std::pair<std::string, std::string>>& params);

std::string telvar_program();
std::string shell_probe_program();

}  // namespace telvar::test
