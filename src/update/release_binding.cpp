/*
 * Splits a trusted comment into its version and target claims, then holds them against the release
 * being installed. Versions are checked first, then targets, and the first claim that does not fit
 * ends the check with an error quoting it. A field that appears more than once must fit each time.
 */
#include "update/release_binding.hpp"

#include <algorithm>

#include "net/semver.hpp"

namespace telvar::update {
namespace {

// Applied to both sides of the comparison, so target "linux-x86_64-appimage" fits key
// "linux-x86_64" and the reverse. Other endings stay and keep keys apart.
std::string_view without_appimage_suffix(std::string_view key) {
    constexpr std::string_view kSuffix = "-appimage";
    if (key.ends_with(kSuffix)) key.remove_suffix(kSuffix.size());
    return key;
}

std::string joined(const std::vector<std::string>& keys) {
    std::string out;
    for (const auto& key : keys) out += (out.empty() ? "" : " or ") + key;
    return out;
}

}  // namespace

SignedFor read_signed_for(std::string_view comment) {
    SignedFor out;
    while (!comment.empty()) {
        const std::size_t start = comment.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        comment.remove_prefix(start);
        // The last field has no blank after it: find_first_of then gives npos, and min turns that
        // into the remaining length, which keeps remove_prefix in range.
        const std::size_t end = std::min(comment.find_first_of(" \t"), comment.size());
        const std::string_view field = comment.substr(0, end);
        comment.remove_prefix(end);
        // 8 and 7 are the lengths of the two prefixes. A bare "version:" is kept as an empty
        // claim, not dropped.
        if (field.starts_with("version:")) out.versions.emplace_back(field.substr(8));
        if (field.starts_with("target:")) out.targets.emplace_back(field.substr(7));
    }
    return out;
}

Status<UpdateError> check_signed_for(std::string_view trusted_comment, std::string_view version,
                                     const std::vector<std::string>& platform_keys) {
    const SignedFor signed_for = read_signed_for(trusted_comment);
    for (const auto& text : signed_for.versions) {
        auto parsed = net::Version::parse(net::strip_v_prefix(text));
        // The claim is put in canonical form but `version` is compared as it stands, so the caller
        // must pass it canonical already. Text that does not parse counts as another version.
        if (!parsed.ok() || parsed->to_string() != version) {
            return Failure{UpdateError::signed_for_other_release("it was made for version " + text +
                                                                 ", the release manifest offers " + std::string(version))};
        }
    }
    // An update not found by a check (built by hand) names no keys.
    if (platform_keys.empty()) return Ok{};
    for (const auto& target : signed_for.targets) {
        // One fitting key is enough for a target.
        const bool matches = std::any_of(platform_keys.begin(), platform_keys.end(), [&](const std::string& key) {
            return without_appimage_suffix(key) == without_appimage_suffix(target);
        });
        if (!matches) {
            return Failure{UpdateError::signed_for_other_release("it was made for target " + target +
                                                                 ", the manifest entry is for " + joined(platform_keys))};
        }
    }
    return Ok{};
}

}  // namespace telvar::update
