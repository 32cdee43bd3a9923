/*
 * Turns the updater's JSON settings into typed values, stopping at the first entry that is
 * malformed. Absent and null entries are treated alike and keep the defaults of UpdaterSettings.
 * Endpoints are parsed first, but their scheme is judged only at the end, once the switch that
 * permits other schemes than https has been read.
 */
#include "update/checker.hpp"

// Reading the settings needs no network: it is apart from the check, so the
// program checks its settings at start without loading the update module.

namespace telvar::update {
namespace {

using json = nlohmann::json;

UpdateError settings_error(std::string what) { return UpdateError::other("invalid updater settings: " + what); }

// Accepts both spellings of the key and combines them with or: true under one is not cancelled by
// false under the other. Both are type-checked, so a non-boolean second value is an error even
// after a true first.
Result<bool, UpdateError> read_switch(const json& settings) {
    bool on = false;
    for (const char* key : {"dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol"}) {
        const auto it = settings.find(key);
        if (it == settings.end() || it->is_null()) continue;
        if (!it->is_boolean()) return Failure{settings_error("`" + std::string(key) + "` must be a boolean")};
        on = on || it->get<bool>();
    }
    return on;
}

}  // namespace

Result<UpdaterSettings, UpdateError> read_updater_settings(const json& settings) {
    UpdaterSettings out;
    // Null settings are valid and give the defaults, without reaching the checks below.
    if (settings.is_null()) return out;
    if (!settings.is_object()) return Failure{settings_error("expected an object")};

    // An empty array passes and leaves no endpoints; a single bad entry rejects the whole
    // settings.
    if (const auto it = settings.find("endpoints"); it != settings.end() && !it->is_null()) {
        if (!it->is_array()) return Failure{settings_error("`endpoints` must be an array of URL texts")};
        for (const auto& endpoint : *it) {
            if (!endpoint.is_string()) return Failure{settings_error("`endpoints` must be an array of URL texts")};
            auto url = net::Url::parse(endpoint.get_ref<const std::string&>());
            if (!url.ok()) {
                return Failure{settings_error("endpoint \"" + endpoint.get<std::string>() + "\": " + url.error())};
            }
            out.endpoints.push_back(std::move(url).value());
        }
    }
    if (const auto it = settings.find("pubkey"); it != settings.end() && !it->is_null()) {
        if (!it->is_string()) return Failure{settings_error("`pubkey` must be a string")};
        out.pubkey = it->get<std::string>();
    }
    if (const auto it = settings.find("maxPackageSize"); it != settings.end() && !it->is_null()) {
        // Refuses 0, -1, 1.5 and also 1.0, which nlohmann::json stores as a float. A value built
        // in code from a signed int is refused as well, because it is not stored as unsigned.
        if (!it->is_number_unsigned() || it->get<std::uint64_t>() == 0)
            return Failure{settings_error("`maxPackageSize` must be a positive integer of bytes")};
        out.max_package_size = it->get<std::uint64_t>();
    }
    auto insecure = read_switch(settings);
    if (!insecure.ok()) return Failure{insecure.error()};
    out.dangerous_insecure_transport_protocol = insecure.value();
    // This failure has its own error kind, without the settings prefix, so callers can tell it
    // from malformed settings.
    if (!out.dangerous_insecure_transport_protocol) {
        for (const auto& endpoint : out.endpoints) {
            if (endpoint.scheme() != "https") return Failure{UpdateError::insecure_transport_protocol()};
        }
    }
    return out;
}

}  // namespace telvar::update
