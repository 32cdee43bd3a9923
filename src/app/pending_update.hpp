// The application-wide slot for an update the start-up check found. One
// mutex, held only to copy, put or take the content, never across a wait.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "update/download.hpp"

namespace telvar::app {

struct PendingUpdate {
    std::mutex mutex;
    std::shared_ptr<const update::AvailableUpdate> update;  // empty when nothing is pending
};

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
