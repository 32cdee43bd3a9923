// The update check: ask the endpoints for the release manifest, pick the
// entry of this installation and decide whether the release is newer.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "net/semver.hpp"
#include "net/url.hpp"
#include "update/date_time.hpp"
#include "update/http_client.hpp"
#include "update/installed_program.hpp"
#include "update/manifest.hpp"
#include "update/package_type.hpp"
#include "update/update_error.hpp"

namespace telvar::update {

// The "updater" settings: {"endpoints": [URL texts], "pubkey": text,
// "dangerousInsecureTransportProtocol" (or
// "dangerous-insecure-transport-protocol"): boolean}. Null means no settings
// (no endpoints). Other keys are ignored.
//
// "maxPackageSize" (a positive integer of bytes) bounds the package download;
// default kDefaultMaxPackageSize. Whatever it says, the download never
// takes more than half the machine's physical memory.
struct UpdaterSettings {
    std::vector<net::Url> endpoints;
    std::string pubkey;
    bool dangerous_insecure_transport_protocol = false;
    std::optional<std::uint64_t> max_package_size;
};

// A release manifest is a small JSON file; an answer beyond this is not one.
inline constexpr std::size_t kMaxManifestSize = std::size_t{4} << 20;
inline constexpr std::uint64_t kDefaultMaxPackageSize = std::uint64_t{1} << 30;

// min(`setting` or the default, half the physical memory).
std::uint64_t effective_max_package_size(std::optional<std::uint64_t> setting);

// Reads and validates the settings; the application calls it at start-up
// and refuses to start on failure. An endpoint that is not https fails with
// the insecure-protocol error unless the insecure switch is true; malformed
// settings fail with an Other error naming the problem. An empty endpoint
// list is not refused here (make_update_checker does that).
Result<UpdaterSettings, UpdateError> read_updater_settings(const nlohmann::json& settings);

struct UpdateChecker {
    std::vector<net::Url> endpoints;  // tried in order; never empty
    std::string pubkey;
    net::Version current_version;
    std::string target = "linux";  // system name
    std::string arch = "x86_64";   // processor name
    PackageType package_type = PackageType::Unknown;
    HeaderList headers;  // extra request headers, empty unless a caller fills them
    std::optional<std::chrono::milliseconds> timeout;  // of the check request only
    std::optional<std::string> proxy;                  // proxy URL for every request of the check
    // When set: the text for the target placeholders and the only platform
    // key looked up, with no fallback.
    std::optional<std::string> platform_override;
    // When true, any release whose version differs in any part counts.
    bool allow_downgrades = false;
    std::filesystem::path installed_file_path;
    // The insecure-transport switch: lets requests and redirects use plain http.
    bool insecure_transport = false;
    std::uint64_t max_package_size = kDefaultMaxPackageSize;
    // How long a transfer may stay below the low-speed limit.
    std::chrono::seconds stall_time = kStallTime;
};

Result<UpdateChecker, UpdateError> make_update_checker(const nlohmann::json& settings,
                                                       const net::Version& current_version,
                                                       PackageType package_type,
                                                       const InstalledFileSource& installed_file);

// A newer release found by a check.
struct AvailableUpdate {
    std::string version;  // canonical form ("v0.22.0" -> "0.22.0")
    std::string current_version;
    std::optional<std::string> notes;
    std::optional<DateTime> date;
    std::string target;  // the system name used
    net::Url download_url;
    std::string signature;  // Base64 text of the minisign signature file
    nlohmann::json raw_json;  // the manifest as received; object keys in sorted byte order
    HeaderList headers;       // the checker's extra headers (no Accept added)
    std::optional<std::string> proxy;
    std::optional<std::chrono::milliseconds> timeout;  // none after a check
    std::filesystem::path installed_file_path;
    std::string pubkey;
    bool insecure_transport = false;  // copied from the checker
    std::uint64_t max_package_size = kDefaultMaxPackageSize;
    std::chrono::seconds stall_time = kStallTime;  // copied from the checker
    // The platform keys the package may be signed for: the key of the
    // entry taken, or, from a manifest in the flat form, every candidate
    // key of this installation.
    std::vector<std::string> platform_keys;
};

// The platform keys tried in order: "linux-x86_64-appimage", "linux-x86_64"
// for an AppImage; only the second for an unknown package kind; only the
// override when one is set.
std::vector<std::string> candidate_platform_keys(const UpdateChecker& checker);

// The request address for `endpoint`: its href with the placeholders of
// current version, target, arch and bundle type filled in.
std::string substitute_placeholders(const UpdateChecker& checker, const net::Url& endpoint);

// Steps after a manifest was received: the version decision and the choice
// of the platform entry (made even when the version is not newer, so a
// manifest without this platform fails either way).
Result<std::optional<AvailableUpdate>, UpdateError> evaluate_release(const UpdateChecker& checker,
                                                                    ReleaseManifest manifest, nlohmann::json raw);

// Runs synchronously (the application runs it on its task pool). Nothing
// means no newer release, or an endpoint said there is none.
Result<std::optional<AvailableUpdate>, UpdateError> check_for_update(const UpdateChecker& checker);

}  // namespace telvar::update
