// Desktop notifications through the freedesktop Notifications service of
// the session bus (freedesktop Desktop Notifications standard, "Notify"). A
// notification is sent and forgotten: no replacement, no actions, no
// closing, and the returned id is not kept.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "bridge/args.hpp"

namespace telvar::desktop {

inline constexpr std::string_view kNotificationFacility = "notification";

// The members of the pages' options record and their types. Only `title`,
// `body`, `icon` and `sound` are used on this desktop; the others are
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
    // actions are always empty
    std::optional<std::string> sound_name;  // the only hint, when given
    std::int32_t expire_timeout = -1;       // the server's default
};

// app_name and the default icon are `executable_name`; the summary defaults
// to `product_name`, the body to empty.
NotifyCall build_notify_call(const DesktopNotification& notification, std::string_view product_name,
                             std::string_view executable_name);

// The file name of the running executable ("telvar").
const std::string& executable_file_name();

// Performs one Notify call on the session bus of this process's environment
// (see open_session_connection), and waits for the answer (at most a few
// seconds). Blocks: call it from a background task. The returned failure
// says why nothing was shown; callers whose result nobody waits for drop it.
Status<> send_notify_call(const NotifyCall& call);

// For any part of the program: shows `notification` as this program, with
// `product_name` (the context's) as the default summary. Blocks like
// send_notify_call; failures are dropped.
void send_notification(const DesktopNotification& notification, std::string_view product_name);

// The notification shim's start-up script, prepared for this platform: the
// Windows placeholder in its text is replaced by the literal false.
std::string prepare_notification_shim(std::string_view script);
inline constexpr std::string_view kWindowsPlaceholder = "__TELVAR_IS_WINDOWS__";

}  // namespace telvar::desktop
