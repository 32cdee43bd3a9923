/*
 * Builds a checker from the settings and uses it to ask the endpoints, one after the other,
 * whether a newer release exists. An endpoint's placeholders are filled in and the text is parsed
 * again; the first answer that reads as a manifest ends the loop and goes on to the version and
 * platform decision. An update that is found carries the checker's headers, proxy, key and limits
 * with it, so the download works from the update alone. An empty optional is a success that means
 * no update.
 */
#include "update/checker.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/outside_json.hpp"

namespace telvar::update {
namespace {

using json = nlohmann::json;

// The search resumes behind the inserted text, so a replacement that itself contains `from` is not
// replaced again. `from` must not be empty, because an empty text is found at every position and
// the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
}

// The AvailableUpdate of a newer release, from the manifest and the entry chosen.
AvailableUpdate make_available_update(const UpdateChecker& checker, ReleaseManifest& manifest, PlatformEntry entry,
                                      json raw, std::vector<std::string> platform_keys) {
    // The values follow the member order of AvailableUpdate; a swapped pair of the same type, such
    // as the two versions, would still compile. The nullopt is the timeout, since the checker's
    // own one covers the check request only.
    AvailableUpdate update{
        manifest.version.to_string(),
        checker.current_version.to_string(),
        std::move(manifest.notes),
        manifest.pub_date,
        checker.platform_override.value_or(checker.target),
        std::move(entry.url),
        std::move(entry.signature),
        std::move(raw),
        checker.headers,
        checker.proxy,
        std::nullopt,
        checker.installed_file_path,
        checker.pubkey,
        checker.insecure_transport,
        checker.max_package_size,
        checker.stall_time,
        std::move(platform_keys),
    };
    return update;
}

}  // namespace

std::uint64_t effective_max_package_size(std::optional<std::uint64_t> setting) {
    std::uint64_t limit = setting.value_or(kDefaultMaxPackageSize);
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    // sysconf gives -1 for a value it cannot tell, and the limit then stays as it is. For example,
    // 262144 pages of 4096 bytes give a half of 512 MiB, which replaces the default of 1 GiB; with
    // 2097152 pages the half is 4 GiB and the default stands.
    if (pages > 0 && page_size > 0) {
        const std::uint64_t half = static_cast<std::uint64_t>(pages) / 2 * static_cast<std::uint64_t>(page_size);
        limit = std::min(limit, half);
    }
    return limit;
}

Result<UpdateChecker, UpdateError> make_update_checker(const json& settings, const net::Version& current_version,
                                                       PackageType package_type,
                                                       const InstalledFileSource& installed_file) {
    auto read = read_updater_settings(settings);
    if (!read.ok()) return Failure{read.error()};
    if (read->endpoints.empty()) return Failure{UpdateError::empty_endpoints()};
    if (!installed_file.path().ok()) return Failure{installed_file.path().error()};

    // Target, arch, headers, timeout, proxy, platform override and downgrade switch keep their
    // defaults here; a caller that needs others sets them on the returned checker.
    UpdateChecker checker;
    checker.endpoints = std::move(read->endpoints);
    checker.pubkey = std::move(read->pubkey);
    checker.current_version = current_version;
    checker.package_type = package_type;
    checker.installed_file_path = installed_file.path().value();
    checker.insecure_transport = read->dangerous_insecure_transport_protocol;
    checker.max_package_size = effective_max_package_size(read->max_package_size);
    return checker;
}

std::vector<std::string> candidate_platform_keys(const UpdateChecker& checker) {
    // The override is taken as a complete key: neither the processor name nor the package type is
    // appended to it.
    if (checker.platform_override) return {*checker.platform_override};
    const std::string base = checker.target + "-" + checker.arch;
    if (checker.package_type == PackageType::Unknown) return {base};
    return {base + "-" + std::string(package_type_name(checker.package_type)), base};
}

// With the default target and arch, the path /{{target}}/{{arch}} arrives as
// /%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D and leaves as /linux/x86_64. Only the version goes through
// an encoder; the other values are inserted as they are, so the result is plain text that
// check_for_update has to parse again.
std::string substitute_placeholders(const UpdateChecker& checker, const net::Url& endpoint) {
    const std::string version = net::encode_version_for_url(checker.current_version.to_string());
    const std::string& target = checker.platform_override ? *checker.platform_override : checker.target;
    const std::string_view bundle = package_type_name(checker.package_type);
    std::string text = endpoint.href();
    // The parser writes the braces of a path as %7B and %7D; other parts keep them.
    replace_all(text, "%7B%7Bcurrent_version%7D%7D", version);
    replace_all(text, "%7B%7Btarget%7D%7D", target);
    replace_all(text, "%7B%7Barch%7D%7D", checker.arch);
    replace_all(text, "%7B%7Bbundle_type%7D%7D", bundle);
    replace_all(text, "{{current_version}}", version);
    replace_all(text, "{{target}}", target);
    replace_all(text, "{{arch}}", checker.arch);
    replace_all(text, "{{bundle_type}}", bundle);
    return text;
}

Result<std::optional<AvailableUpdate>, UpdateError> evaluate_release(const UpdateChecker& checker,
                                                                    ReleaseManifest manifest, json raw) {
    const auto order = net::compare(manifest.version, checker.current_version);
    // With 1.2.0 installed, a manifest for 1.1.0 compares as less and counts only when downgrades
    // are allowed; an equal version counts in neither case.
    const bool is_update = checker.allow_downgrades ? order != 0 : order > 0;

    const std::vector<std::string> keys = candidate_platform_keys(checker);
    std::optional<PlatformEntry> entry;
    std::vector<std::string> entry_keys;
    // A flat manifest has one entry and does not say which platform it is for, so all candidate
    // keys are passed on for the later comparison with the signed release.
    if (const auto* flat = std::get_if<PlatformEntry>(&manifest.platforms)) {
        entry = *flat;
        entry_keys = keys;
    } else {
        const auto& map = std::get<0>(manifest.platforms);
        // The keys run from specific to general, so the first hit is the best match. Only that key
        // is kept, which ties the signature check to the entry really taken.
        for (const auto& key : keys) {
            if (const auto it = map.find(key); it != map.end()) {
                entry = it->second;
                entry_keys = {key};
                break;
            }
        }
    }
    if (!entry) {
        if (checker.platform_override) return Failure{UpdateError::target_not_found(*checker.platform_override)};
        return Failure{UpdateError::targets_not_found(keys)};
    }
    if (!is_update) return std::optional<AvailableUpdate>();
    return std::optional<AvailableUpdate>(
        make_available_update(checker, manifest, std::move(*entry), std::move(raw), std::move(entry_keys)));
}

Result<std::optional<AvailableUpdate>, UpdateError> check_for_update(const UpdateChecker& checker) {
    HeaderList headers = checker.headers;
    if (!find_header(headers, "Accept")) headers.emplace_back("Accept", "application/json");

    std::optional<HttpClient> client;
    std::optional<UpdateError> last_error;
    std::optional<ReleaseManifest> manifest;
    json raw;

    for (const auto& endpoint : checker.endpoints) {
        // Filling in the placeholders can make an address that no longer parses. That ends the
        // whole check, even when later endpoints are usable.
        auto address = net::Url::parse(substitute_placeholders(checker, endpoint));
        if (!address.ok()) return Failure{UpdateError::url(address.error())};
        const std::string href = address->href();

        // The client is made once, for the first address that parses, and serves the remaining
        // endpoints too.
        if (!client) {
            auto made =
                HttpClient::create({checker.timeout, checker.proxy, checker.insecure_transport, checker.stall_time});
            if (!made.ok()) return Failure{UpdateError::network(made.error().message())};
            client.emplace(std::move(made).value());
        }
        auto response = client->get_whole(
            href, headers, [](int status) { return status >= 200 && status <= 299 && status != 204; },
            kMaxManifestSize);
        if (!response.ok()) {
            const HttpError& error = response.error();
            if (error.kind == HttpError::Kind::TooLarge) {
                return Failure{UpdateError::manifest_too_large(error.url, error.limit)};
            }
            // A request that could not even be built is not a missing answer;
            // a success answer whose body broke off is an answer that cannot
            // be read, and a later endpoint must not hide it.
            if (error.kind == HttpError::Kind::Builder || error.kind == HttpError::Kind::Body ||
                error.kind == HttpError::Kind::Decode) {
                return Failure{UpdateError::network(error.message())};
            }
            // Remembered rather than returned, so that a later endpoint can still answer; it is
            // reported only if none gives a manifest or a 204.
            last_error = UpdateError::network(response.error().message());
            continue;
        }
        const int status = response->head.status;
        // This answer is final: later endpoints are not asked, and an earlier endpoint's error is
        // dropped.
        if (status == 204) return std::optional<AvailableUpdate>();
        // Other statuses leave last_error untouched. If every endpoint answers 404 the result is
        // release_not_found, but a network failure followed by a 404 still reports the network
        // failure.
        if (status < 200 || status > 299) continue;

        auto parsed = parse_outside_json(response->body);
        // A body that is not JSON ends the check, whereas JSON that is no valid manifest, handled
        // below, only moves on to the next endpoint.
        if (!parsed) {
            std::string text =
                HttpError{HttpError::Kind::Decode, response->head.url.empty() ? href : response->head.url, {}}.message();
            if (parsed.error().kind == JsonInputError::Kind::TooDeep) text += ": " + parsed.error().message;
            return Failure{UpdateError::network(std::move(text))};
        }
        json body = std::move(parsed).value();
        auto read = read_release_manifest(body);
        if (!read.ok()) {
            last_error = UpdateError::invalid_manifest(read.error());
            continue;
        }
        // An earlier endpoint may have failed, and last_error is tested before the manifest after
        // the loop; without the reset that old failure would hide this success.
        last_error.reset();
        manifest = std::move(read).value();
        raw = std::move(body);
        break;
    }

    if (last_error) return Failure{*last_error};
    if (!manifest) return Failure{UpdateError::release_not_found()};

    return evaluate_release(checker, std::move(*manifest), std::move(raw));
}

}  // namespace telvar::update
