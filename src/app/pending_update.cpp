#include "app/pending_update.hpp"

#include "update/checker.hpp"
#include "update/download.hpp"

namespace telvar::app {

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
