// The application-wide slot for an update the start-up check found. One
// mutex, held only to copy, put or take the content, never across a wait.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "net/semver.hpp"
#include "update/download.hpp"
#include "update/installed_program.hpp"

namespace telvar::shell {
class AppHandle;
}

namespace telvar::app {

struct PendingUpdate {
    std::mutex mutex;
    std::shared_ptr<const update::AvailableUpdate> update;  // empty when nothing is pending
};

// The start-up check with the "updater" settings: on a newer release the
// update goes into the slot (replacing any there) and only then is
// `announce(version)` called, so a page reacting to it finds the update.
// Every failure, and no newer release, ends it without a trace.
void run_update_check(PendingUpdate& slot, const nlohmann::json& settings, const net::Version& current_version,
                      update::PackageType package_type, const update::InstalledFileSource& installed_file,
                      const std::function<void(const std::string& version)>& announce);

// Starts run_update_check once on the task pool, detached, for this
// program: its settings, version, package kind and installed file; the
// announcement is the page event "update-available".
void start_update_check(const shell::AppHandle& app);

// The pending version text as a JSON string, or null. Never changes the slot.
nlohmann::json get_pending_update(PendingUpdate& slot);

// Takes the update out of the slot (it stays empty afterwards). Nothing
// pending: `answer(null)`. Otherwise downloads, verifies and installs it:
// on failure `reject(text)`, on success `restart()`, and the call is never
// answered. `installer` puts the verified package in place.
void install_pending_update(PendingUpdate& slot, const update::Installer& installer,
                            const std::function<void(nlohmann::json)>& answer,
                            const std::function<void(std::string)>& reject, const std::function<void()>& restart);

}  // namespace telvar::app
