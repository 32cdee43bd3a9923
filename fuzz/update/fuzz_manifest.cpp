// The release-manifest reader, its date parser and the update decision on
// arbitrary JSON. Dates that parse must survive formatting and parsing again;
// versions that parse must survive their canonical text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "update/checker.hpp"
#include "update/date_time.hpp"
#include "update/manifest.hpp"

using namespace telvar::update;

namespace {

// Compares the parsed values, not the texts, so the formatter may spell a date differently from
// the input. Text that is not a date is no failure.
void check_date(std::string_view text) {
    const auto date = parse_rfc3339(text);
    if (!date.ok()) return;
    const auto again = parse_rfc3339(format_rfc3339(date.value()));
    if (!again.ok() || !(again.value() == date.value())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The raw input is tried as a date first, so the date parser is reached without valid JSON
    // around it.
    check_date(text);

    nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return 0;
    auto manifest = read_release_manifest(value);
    if (!manifest.ok()) {
        // A refusal must say why; an empty error text counts as a failure.
        if (manifest.error().empty()) std::abort();
        return 0;
    }
    const auto canonical = telvar::net::Version::parse(manifest->version.to_string());
    if (!canonical.ok() || telvar::net::compare(canonical.value(), manifest->version) != 0) std::abort();
    if (manifest->pub_date) check_date(format_rfc3339(*manifest->pub_date));

    // The running version is fixed at 0.21.0, so the decision varies only with the manifest.
    static const UpdateChecker checker = [] {
        UpdateChecker c;
        c.current_version = telvar::net::Version::parse("0.21.0").value();
        c.package_type = PackageType::AppImage;
        return c;
    }();
    // Moves both the manifest and the JSON it was read from, so the checks that use the manifest
    // have to come before this call.
    const auto result = evaluate_release(checker, std::move(manifest).value(), std::move(value));
    if (!result.ok() && result.error().message().empty()) std::abort();
    return 0;
}
