// The program's identity and built-in settings: one read-only record built
// once at start-up. Nothing in it changes while the program runs.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "bridge/permission_set.hpp"
#include "net/semver.hpp"
#include "net/url.hpp"

namespace telvar::app {

struct AppIdentity {
    std::string product_name;  // "TELVAR": also the window title and tray tooltip
    net::Version version;      // the stamped one (update/program_version)
    std::string identifier;    // "com.telvar.app"
    std::string authors;
    std::string package_name;
    std::string description;
};

struct AppSettings {
    net::Url frontend_address;      // where the hosted pages come from
    net::Url dev_frontend_address;  // development builds use the same address
    bool global_page_api = true;    // the seven page scripts go into every page
    bool app_id_from_identifier = false;
    bool freeze_prototypes = false;
    bool local_file_scheme = false;
    bool isolation_frame = false;
    nlohmann::json facility_settings;  // object: facility name -> settings
    std::string_view package_type_marker;
    std::array<std::string_view, 5> packaging_icons;
    // Development and test builds only; empty otherwise.
    std::string dev_trusted_cert;
};

// The seven page scripts, in injection order.
inline constexpr std::array<std::string_view, 7> kPageScriptNames = {
    "page-api.js", "deep-link.js", "log.js", "notification.js", "opener.js", "updater.js", "window-state.js",
};

struct AppContext {
    AppIdentity identity;
    AppSettings settings;
    std::span<const std::uint8_t> default_icon;
    std::array<std::string_view, 7> page_scripts;
    bridge::PermissionSet permissions;
};

// Fails with a text naming the parse error when a built-in value is invalid.
Result<AppContext> build_app_context();

// The JSON stored under exactly `name`, or null.
nlohmann::json facility_settings_for(const AppContext& context, std::string_view name);

}  // namespace telvar::app
