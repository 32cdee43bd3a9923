// The updater facility: checks the update settings at start-up and offers
// the pages step-by-step update commands (plugin:updater|check, download,
// install, download_and_install). Found updates and downloaded bytes live
// in the calling web view's resource table; nothing here touches the
// pending update of the program's own commands, and nothing restarts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "shell/facility.hpp"
#include "update/checker.hpp"
#include "update/download.hpp"

namespace telvar::app {

// Downloaded and verified package bytes, as the resource table holds them.
struct UpdateBytes {
    update::PackageBytes bytes;
};

// The page's per-call options, read before anything runs. Errors are the
// texts the page gets: the bridge's argument texts, the header parser's
// message, the URL parser's message.
struct CheckOptions {
    update::HeaderList headers;  // later pairs replace earlier ones of the same name
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<std::string> proxy;
    std::optional<std::string> target;
    bool allow_downgrades = false;
};
Result<CheckOptions> read_check_options(const nlohmann::json& args);

struct DownloadOptions {
    update::HeaderList headers;  // added as they are; a name may occur twice
    std::optional<std::chrono::milliseconds> timeout;
};
Result<DownloadOptions> read_download_options(std::string_view command, const nlohmann::json& args);

// The update summary answered by check: {"rid", "currentVersion",
// "version", "date", "body", "rawJson"}; fails with "Failed to format date".
Result<nlohmann::json> update_summary(std::uint32_t rid, const update::AvailableUpdate& update);

// The facility; `installer` puts verified bytes in place.
shell::Facility updater_facility(update::Installer installer);
// With the program's installer.
shell::Facility updater_facility();

}  // namespace telvar::app
