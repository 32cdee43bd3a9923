/*
 * Carries an update from its discovery at start-up to its installation through one shared slot.
 * The background task clears install leftovers, runs the check and fills the slot; page calls then
 * read the version from it or take the update out for installing. Checking, announcing,
 * downloading and installing all run with the slot's mutex released.
 */
#include "app/pending_update.hpp"

#include "app/package_type.hpp"
#include "app/update_tasks.hpp"
#include "shell/app.hpp"
#include "update/checker.hpp"
#include "update/download.hpp"
#include "update/leftovers.hpp"

namespace telvar::app {

void run_update_check(PendingUpdate& slot, const nlohmann::json& settings, const net::Version& current_version,
                      update::PackageType package_type, const update::InstalledFileSource& installed_file,
                      const std::function<void(const std::string& version)>& announce) {
    auto checker = update::make_update_checker(settings, current_version, package_type, installed_file);
    if (!checker) return;
    auto found = update::check_for_update(checker.value());
    if (!found || !found->has_value()) return;
    auto update = std::make_shared<const update::AvailableUpdate>(std::move(**found));
    // Copied before the move below, which leaves the local pointer empty.
    const std::string version = update->version;
    {
        std::lock_guard lock(slot.mutex);
        slot.update = std::move(update);
    }
    // Outside the lock: a listener that calls get_pending_update at once would otherwise block on
    // the same mutex.
    announce(version);
}

void start_update_check(const shell::AppHandle& app) {
    auto pending = app.state<PendingUpdate>();
    spawn_update_task([app, pending] {
        // What an installation killed in an earlier run left behind goes
        // first, whether or not a release is found.
        if (const auto& installed = update::InstalledFileSource::current().path(); installed.ok()) {
            (void)update::remove_install_leftovers(installed.value(), update::process_start_time());
        }
        const auto& context = app.context();
        auto version = net::Version::parse(context.version);
        if (!version) return;
        const nlohmann::json settings =
            context.facility_settings ? context.facility_settings("updater") : nlohmann::json(nullptr);
        // The callback may hold the task's own handle by reference, since it is called only before
        // run_update_check returns.
        run_update_check(*pending, settings, version.value(), package_type(), update::InstalledFileSource::current(),
                         [&app](const std::string& found) { app.emit("update-available", found); });
    });
}

nlohmann::json get_pending_update(PendingUpdate& slot) {
    std::string version;
    {
        std::lock_guard lock(slot.mutex);
        if (!slot.update) return nullptr;
        version = slot.update->version;
    }
    return version;
}

void install_pending_update(PendingUpdate& slot, const update::Installer& installer,
                            const std::function<void(nlohmann::json)>& answer,
                            const std::function<void(std::string)>& reject, const std::function<void()>& restart) {
    std::shared_ptr<const update::AvailableUpdate> taken;
    {
        std::lock_guard lock(slot.mutex);
        // Taking and emptying are one step under the lock, so of two simultaneous calls one
        // installs and the other is answered null. A failed installation does not put the update
        // back; a further call gets null until another check fills the slot.
        taken = std::exchange(slot.update, nullptr);
    }
    if (!taken) {
        answer(nullptr);
        return;
    }
    // No progress is reported to the page while an update is installed.
    auto installed = update::fetch_and_install_update(
        *taken, [](std::size_t, std::optional<std::uint64_t>) {}, [] {}, installer);
    if (!installed) {
        reject(installed.error().message());
        return;
    }
    restart();
}

}  // namespace telvar::app
