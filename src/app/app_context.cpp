/*
 * Builds the start-up record from build constants and hands it over whole. The version and the
 * service address are parsed first, then the facility settings, page scripts and permission set
 * are gathered around them. A version, address or script that fails ends the build with a Failure,
 * so a caller gets a complete record or none. In builds with test overrides, the address, update
 * settings and certificate are first looked up in the environment.
 */
#include "app/app_context.hpp"

#include <cstdlib>

#include "app/build_config.hpp"
#include "base/project.hpp"
#include "app/default_icon.hpp"
#include "app/package_type.hpp"
#include "embedded_scripts.hpp"
#include "update/program_version.hpp"

namespace telvar::app {
namespace {

// Test builds may point the program at local servers; release builds
// compile this away and use only the built-in values.
std::string_view deployment_value(std::string_view built_in, const char* test_variable) {
    // Only an unset variable falls through to the built-in value; one set to an empty text still
    // replaces it. The returned view may point into the process environment, so build_app_context
    // parses it or copies it into a std::string.
    if constexpr (build::kTestOverrides) {
        if (const char* v = std::getenv(test_variable)) return v;
    }
    return built_in;
}

}  // namespace

Result<AppContext> build_app_context() {
    // 1. Identity.
    // The version the build or the packaging stamped into this file, so a
    // program always reports, and checks for updates against, its own.
    auto version = net::Version::parse(update::program_version());
    if (!version) return Failure{"invalid built-in version: " + version.error()};
    AppIdentity identity{
        .product_name = std::string(project::kProductName),
        .version = std::move(version.value()),
        .identifier = std::string(project::kIdentifier),
        .authors = "you",
        .package_name = "app",
        .description = "A desktop frame for a hosted web application",
    };

    // 2. The service address, once for release and once for development.
    const std::string_view address_text = deployment_value(build::kFrontendAddress, "TELVAR_TEST_FRONTEND_ADDRESS");
    auto address = net::Url::parse(address_text);
    if (!address) return Failure{"invalid frontend address `" + std::string(address_text) + "`: " + address.error()};
    // The same text is parsed again to give a second Url that can be moved into its own field.
    auto dev_address = net::Url::parse(address_text);
    if (!dev_address)
        return Failure{"invalid frontend address `" + std::string(address_text) + "`: " + dev_address.error()};

    // 3. Facility settings.
    nlohmann::json facilities = nlohmann::json::object();
    // A brace list whose elements are all pairs starting with a string becomes a JSON object. The
    // explicit array() keeps the single endpoint a list of one.
    facilities["updater"] = {
        {"endpoints", nlohmann::json::array({std::string(deployment_value(build::kUpdateEndpoint,
                                                                          "TELVAR_TEST_UPDATE_ENDPOINT"))})},
        {"pubkey", std::string(deployment_value(build::kUpdatePubkey, "TELVAR_TEST_UPDATE_PUBKEY"))},
    };
    facilities["deep-link"] = {{"desktop", {{"schemes", nlohmann::json::array({"telvar"})}}}};

    AppSettings settings{
        .frontend_address = std::move(address.value()),
        .dev_frontend_address = std::move(dev_address.value()),
        .facility_settings = std::move(facilities),
        .package_type_marker = package_type_marker(),
        .packaging_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                            "icons/icon.ico"},
        .dev_trusted_cert = std::string(deployment_value(build::kDevTrustedCert, "TELVAR_TEST_TRUSTED_CERT")),
    };

    // 5. Constant data by reference.
    std::array<std::string_view, 7> page_scripts{};
    // The index ties each text to its name, which keeps the injection order. Only views are
    // stored, so no script text is copied.
    for (std::size_t i = 0; i < kPageScriptNames.size(); ++i) {
        auto script = scripts::embedded(kPageScriptNames[i]);
        if (!script) return Failure{script.error()};
        page_scripts[i] = script.value();
    }

    return AppContext{
        .identity = std::move(identity),
        .settings = std::move(settings),
        .default_icon = std::span<const std::uint8_t>(kDefaultIconPixels),
        .page_scripts = page_scripts,
        // 4. The permission set.
        .permissions = bridge::build_permission_set(),
    };
}

// The caller gets its own copy, so changing it leaves the context untouched. A missing name and a
// stored null look the same to the caller.
nlohmann::json facility_settings_for(const AppContext& context, std::string_view name) {
    const auto& all = context.settings.facility_settings;
    auto it = all.find(std::string(name));
    return it == all.end() ? nlohmann::json(nullptr) : *it;
}

}  // namespace telvar::app
