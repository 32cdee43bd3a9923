#include "shell/sandbox_check.hpp"

#include <glib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <string_view>

#include "shell/gobject_ptr.hpp"

namespace telvar::shell {
namespace {

// The first line of the trial's error output, if it wrote one.
std::string first_line(const char* text) {
    if (text == nullptr) return {};
    std::string_view all = text;
    while (!all.empty() && (all.front() == '\n' || all.front() == ' ')) all.remove_prefix(1);
    return std::string(all.substr(0, all.find('\n')));
}

std::mutex g_trial_mutex;
std::future<SandboxCheck> g_trial;

}  // namespace

SandboxCheck check_web_sandbox(const std::string& bwrap, const std::vector<std::string>& environment) {
    if (access(bwrap.c_str(), X_OK) != 0) return {false, bwrap + " is missing"};
    const char* argv[] = {bwrap.c_str(), "--ro-bind",     "/",           "/",           "--unshare-ipc",
                          "--unshare-net", "--unshare-pid", "--unshare-uts", "--", "true", nullptr};
    gchar* raw_err = nullptr;
    gint wait_status = 0;
    GError* raw_error = nullptr;
    std::vector<const char*> envp;
    for (const auto& entry : environment) envp.push_back(entry.c_str());
    envp.push_back(nullptr);
    const gboolean ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv),
                                      environment.empty() ? nullptr : const_cast<gchar**>(envp.data()),
                                      G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr, nullptr, &raw_err,
                                      &wait_status, &raw_error);
    GCharPtr err(raw_err);
    GErrorPtr error(raw_error);
    if (!ran) return {false, bwrap + " could not be started: " + (error ? error->message : "unknown error")};
    if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) return {true, {}};
    std::string cause = WIFEXITED(wait_status)
                            ? bwrap + " exited with status " + std::to_string(WEXITSTATUS(wait_status))
                            : bwrap + " ended by signal " + std::to_string(WTERMSIG(wait_status));
    if (auto line = first_line(err.get()); !line.empty()) cause += ": " + line;
    return {false, cause};
}

void start_web_sandbox_check() {
    std::lock_guard lock(g_trial_mutex);
    if (g_trial.valid()) return;
    std::vector<std::string> environment;
    gchar** own = g_get_environ();
    for (gchar** entry = own; entry && *entry; ++entry) environment.emplace_back(*entry);
    g_strfreev(own);
    g_trial = std::async(std::launch::async, [environment = std::move(environment)] {
        return check_web_sandbox(kBubblewrapPath, environment);
    });
}

SandboxCheck web_sandbox_check() {
    std::future<SandboxCheck> trial;
    {
        std::lock_guard lock(g_trial_mutex);
        trial = std::move(g_trial);
    }
    return trial.valid() ? trial.get() : check_web_sandbox();
}

}  // namespace telvar::shell
