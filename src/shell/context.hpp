// What the shell needs to know about the program it runs. Filled by the
// program from its own built-in record; the shell never changes it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/project.hpp"
#include "net/url.hpp"

namespace telvar::bridge {
struct PermissionSet;
}

namespace telvar::shell {

struct Context {
    std::string product_name;
    std::string version;
    std::string identifier;
    net::Url frontend_url;
    // 32 x 32 RGBA, rows top to bottom; referenced, not copied.
    std::span<const std::uint8_t> default_icon;
    // Injected into the main frame of every page after the shell's own
    // bridge scripts and the facilities' scripts.
    std::vector<std::string_view> page_scripts;
    const bridge::PermissionSet* permissions = nullptr;
    // JSON settings stored under a facility's exact name, or null.
    std::function<nlohmann::json(std::string_view)> facility_settings;
    // Development and test builds only: a PEM certificate accepted for the
    // frontend's host besides the system store. Empty in release builds.
    std::string trusted_cert_path;
    // Lower-case package kind name ("appimage", "deb", ...), or nullopt when
    // the kind is unknown.
    std::optional<std::string> bundle_type;
    // Starts the program again after a restart request, once the exit hooks
    // have run and before the process exits; none: a restart only exits.
    std::function<void()> restart_program;
    // Text the `app` facility reports as the shell layer's version.
    std::string shell_version = std::string(project::kVersion);
};

}  // namespace telvar::shell
