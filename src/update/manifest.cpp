/*
 * Turns a parsed JSON value into a ReleaseManifest, stopping at the first problem and returning
 * its text as a Failure. When several fields are bad, the order of the checks decides which one is
 * reported. Optional fields are looked up through member, which makes null look absent; the
 * version lookup does not use it. Both platform forms end in read_entry, whose caller supplies the
 * wording for an absent field, so they share the checks but not that message.
 */
#include "update/manifest.hpp"

namespace telvar::update {
namespace {

using json = nlohmann::json;

// Used in error texts only. The three number kinds share one word, and the kinds that JSON text
// cannot contain fall through to "value".
std::string describe(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return "boolean";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float: return "number";
        case json::value_t::string: return "string";
        case json::value_t::array: return "array";
        case json::value_t::object: return "object";
        case json::value_t::binary:
        case json::value_t::discarded: break;
    }
    return "value";
}

std::string wrong_type(std::string_view field, const json& v, std::string_view expected) {
    return "invalid type for `" + std::string(field) + "`: " + describe(v) + ", expected " + std::string(expected);
}

// A present, non-null member, or nullptr.
const json* member(const json& object, const char* key) {
    // The result points into `object`, so it is valid only as long as that value lives unchanged.
    const auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

// "url" and "signature" of one entry; `missing` gives the text for an absent field.
template <class Missing>
Result<PlatformEntry> read_entry(const json& object, Missing missing) {
    // `url` is checked completely, parsing included, before `signature` is looked up, so an entry
    // lacking both reports `url`.
    const json* url = member(object, "url");
    if (url == nullptr) return Failure{missing("url")};
    if (!url->is_string()) return Failure{wrong_type("url", *url, "a URL text")};
    auto parsed = net::Url::parse(url->get_ref<const std::string&>());
    if (!parsed.ok()) return Failure{"invalid value for `url`: " + parsed.error()};
    const json* signature = member(object, "signature");
    if (signature == nullptr) return Failure{missing("signature")};
    if (!signature->is_string()) return Failure{wrong_type("signature", *signature, "a string")};
    return PlatformEntry{std::move(parsed).value(), signature->get<std::string>()};
}

}  // namespace

Result<ReleaseManifest> read_release_manifest(const json& value) {
    if (!value.is_object()) return Failure{"invalid type: " + describe(value) + ", expected a release manifest object"};

    // contains() is also true for a null member. So {"version": null} is a type error rather than
    // a missing field, and a null "version" beside a "name" is a duplicate.
    const bool has_version = value.contains("version");
    const bool has_name = value.contains("name");
    if (has_version && has_name) return Failure{std::string("duplicate field `version` (also given as `name`)")};
    if (!has_version && !has_name) return Failure{std::string("missing field `version`")};
    // Later messages name the key the document really used: a bad "name" is reported as `name`.
    const char* version_key = has_version ? "version" : "name";
    const json& version_value = value.at(version_key);
    if (!version_value.is_string()) return Failure{wrong_type(version_key, version_value, "a string")};
    auto version = net::Version::parse(net::strip_v_prefix(version_value.get_ref<const std::string&>()));
    if (!version.ok()) return Failure{"invalid value for `" + std::string(version_key) + "`: " + version.error()};

    ReleaseManifest manifest{std::move(version).value(), std::nullopt, std::nullopt, {}};

    if (const json* notes = member(value, "notes")) {
        if (!notes->is_string()) return Failure{wrong_type("notes", *notes, "a string")};
        manifest.notes = notes->get<std::string>();
    }

    if (const json* date = member(value, "pub_date")) {
        if (!date->is_string()) return Failure{wrong_type("pub_date", *date, "a string")};
        auto parsed = parse_rfc3339(date->get_ref<const std::string&>());
        if (!parsed.ok()) return Failure{"invalid value for `pub_date`: " + parsed.error()};
        manifest.pub_date = parsed.value();
    }

    if (const json* platforms = member(value, "platforms")) {
        if (!platforms->is_object()) return Failure{wrong_type("platforms", *platforms, "an object")};
        std::map<std::string, PlatformEntry> entries;
        for (const auto& [key, entry] : platforms->items()) {
            // One bad entry fails the whole manifest, even when it belongs to a platform other
            // than the caller's, so the key goes into the message.
            const std::string where = "invalid platform entry `" + key + "`: ";
            if (!entry.is_object()) return Failure{where + "expected an object, found " + describe(entry)};
            auto read = read_entry(entry, [](std::string_view field) {
                return "missing field `" + std::string(field) + "`";
            });
            if (!read.ok()) return Failure{where + read.error()};
            entries.emplace(key, std::move(read).value());
        }
        manifest.platforms = std::move(entries);
        // With "platforms" present, a top-level "url" or "signature" is not read. An empty object
        // gives an empty map and does not fall back to the flat form.
        return manifest;
    }

    // Reached when "platforms" is absent or null: the top-level object itself is then read as the
    // one entry.
    auto flat = read_entry(value, [](std::string_view field) {
        return "the `" + std::string(field) + "` field was not set on the updater response";
    });
    if (!flat.ok()) return Failure{flat.error()};
    manifest.platforms = std::move(flat).value();
    return manifest;
}

}  // namespace telvar::update
