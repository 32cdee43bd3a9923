// The release manifest an update endpoint answers with, read from its JSON.
//
//   {"version": "v0.22.0", "notes": "...", "pub_date": "2020-06-22T19:25:57Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "..."}}}
//
// or the flat form, one "url" and "signature" for every platform. "name" is
// accepted for "version"; other keys are ignored. Checked in this order:
// version, notes, pub_date, then platforms (every entry, in key order) or the
// flat url and signature. "notes", "pub_date" and "platforms" may be null.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "net/semver.hpp"
#include "net/url.hpp"
#include "update/date_time.hpp"

namespace telvar::update {

struct PlatformEntry {
    net::Url url;
    std::string signature;  // Base64 text of the whole minisign signature file
};

struct ReleaseManifest {
    net::Version version;
    std::optional<std::string> notes;
    std::optional<DateTime> pub_date;
    // The map form by platform key, or the flat form's one entry.
    std::variant<std::map<std::string, PlatformEntry>, PlatformEntry> platforms;
};

// Error texts: "missing field `version`", "invalid type for `notes`: number,
// expected a string", "invalid value for `version`: leading zero in minor
// version", "invalid value for `pub_date`: invalid month", "invalid platform
// entry `linux-x86_64`: missing field `url`", "the `url` field was not set on
// the updater response", ...
Result<ReleaseManifest> read_release_manifest(const nlohmann::json& value);

}  // namespace telvar::update
