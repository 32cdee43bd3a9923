// The pages' notification options and the freedesktop Notifications
// "Notify" call made from them (see notification_center.hpp for sending).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "bridge/args.hpp"

namespace telvar::desktop {

inline constexpr std::string_view kNotificationFacility = "notification";

// The members of the pages' options record and their types. Only `title`,
// `body`, `icon`, `sound` and `tag` are used on this desktop; the others are
// accepted and ignored. A member of one of these names with a value of
// another type makes the notify command fail; other members are ignored.
std::span<const bridge::ArgSpec> notification_option_specs();

// What one notification shows. Absent parts fall back as build_notify_call
// says.
struct DesktopNotification {
    std::optional<std::string> title;
    std::optional<std::string> body;
    std::optional<std::string> icon;   // a themed icon name, a path or a URI, passed unchanged
    std::optional<std::string> sound;  // the "sound-name" hint
    std::optional<std::string> tag;    // replaces the page's earlier one of the same tag
};

// Reads the page's options record; the text of a failure is the bridge's
// invalid-arguments text for the member at fault.
Result<DesktopNotification> read_notification_options(const nlohmann::json& options);

// The arguments of one Notify call, in the order of its signature
// (susssasa{sv}i).
struct NotifyCall {
    std::string app_name;
    std::uint32_t replaces_id = 0;
    std::string app_icon;
    std::string summary;
    std::string body;
    // Pairs of action key and label; clicking the notification invokes
    // "default".
    std::vector<std::pair<std::string, std::string>> actions;
    std::optional<std::string> sound_name;  // the "sound-name" hint, when given
    std::string desktop_entry;              // the "desktop-entry" hint, when not empty
    std::int32_t expire_timeout = -1;       // the server's default
};

// The action every notification carries: a click opens the program.
inline constexpr std::string_view kDefaultAction = "default";
inline constexpr std::string_view kDefaultActionLabel = "Open";

// app_name is `executable_name`; the default icon and the desktop entry are
// `identifier` (the name the packages install the icon and the entry
// under); the summary defaults to `product_name`, the body to empty.
NotifyCall build_notify_call(const DesktopNotification& notification, std::string_view product_name,
                             std::string_view executable_name, std::string_view identifier);

// The file name of the running executable ("telvar").
const std::string& executable_file_name();

// The notification shim's start-up script, prepared for this platform: the
// Windows placeholder in its text is replaced by the literal false.
std::string prepare_notification_shim(std::string_view script);
inline constexpr std::string_view kWindowsPlaceholder = "__TELVAR_IS_WINDOWS__";

}  // namespace telvar::desktop
