/*
 * Turns a page's JSON options into the arguments of one desktop notification. The options are
 * checked against a table of member types, their text members are copied into a
 * DesktopNotification, and build_notify_call fills the gaps from the names its caller passes.
 * Nothing here talks to the bus. The remaining code finds the running program's file name and
 * fills a placeholder in a script's text.
 */
#include "desktop/notifications.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <array>
#include <memory>

#include "desktop/session_bus.hpp"
#include "shell/gobject_ptr.hpp"

namespace telvar::desktop {
namespace {

using bridge::ArgSpec;
using bridge::ArgType;

// Every member is optional; null counts as not given.
constexpr std::array kOptionSpecs = {
    ArgSpec{"id", ArgType::Integer, false},         ArgSpec{"channelId", ArgType::String, false},
    ArgSpec{"title", ArgType::String, false},       ArgSpec{"body", ArgType::String, false},
    ArgSpec{"schedule", ArgType::Object, false},    ArgSpec{"largeBody", ArgType::String, false},
    ArgSpec{"summary", ArgType::String, false},     ArgSpec{"actionTypeId", ArgType::String, false},
    ArgSpec{"group", ArgType::String, false},       ArgSpec{"groupSummary", ArgType::Bool, false},
    ArgSpec{"sound", ArgType::String, false},       ArgSpec{"inboxLines", ArgType::Array, false},
    ArgSpec{"icon", ArgType::String, false},        ArgSpec{"largeIcon", ArgType::String, false},
    ArgSpec{"iconColor", ArgType::String, false},   ArgSpec{"attachments", ArgType::Array, false},
    ArgSpec{"extra", ArgType::Object, false},       ArgSpec{"ongoing", ArgType::Bool, false},
    ArgSpec{"autoCancel", ArgType::Bool, false},    ArgSpec{"silent", ArgType::Bool, false},
    ArgSpec{"tag", ArgType::String, false},
};

using shell::GCharPtr;

// Absent, null and non-string members all give nullopt, so a null title later gets the same
// fallback as a missing one.
std::optional<std::string> text_member(const nlohmann::json& options, const char* name) {
    const auto it = options.find(name);
    if (it == options.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string read_executable_name() {
    GCharPtr link(g_file_read_link("/proc/self/exe", nullptr));
    if (!link) return program_invocation_short_name;
    std::string path = link.get();
    // A replaced program file shows as "PATH (deleted)"; the name is PATH's.
    constexpr std::string_view kDeleted = " (deleted)";
    // The strict size test keeps the path from becoming empty. "/opt/telvar (deleted)" has 21
    // characters and the suffix 10, so the 11 of "/opt/telvar" stay.
    if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
    return GCharPtr(g_path_get_basename(path.c_str())).get();
}

}  // namespace

std::span<const bridge::ArgSpec> notification_option_specs() { return kOptionSpecs; }

Result<DesktopNotification> read_notification_options(const nlohmann::json& options) {
    if (auto error = bridge::check_args("notify", kOptionSpecs, options)) return Failure{*error};
    return DesktopNotification{
        .title = text_member(options, "title"),
        .body = text_member(options, "body"),
        .icon = text_member(options, "icon"),
        .sound = text_member(options, "sound"),
        .tag = text_member(options, "tag"),
    };
}

// Fallbacks go by presence, not content: an empty title stays an empty summary. The tag is not
// carried over and replaces_id stays 0, so replacing an earlier notification is left to the
// sender.
NotifyCall build_notify_call(const DesktopNotification& n, std::string_view product_name,
                             std::string_view executable_name, std::string_view identifier) {
    NotifyCall call;
    call.app_name = std::string(executable_name);
    call.app_icon = n.icon ? *n.icon : std::string(identifier);
    call.summary = n.title ? *n.title : std::string(product_name);
    call.body = n.body.value_or("");
    call.sound_name = n.sound;
    call.actions.emplace_back(kDefaultAction, kDefaultActionLabel);
    call.desktop_entry = std::string(identifier);
    return call;
}

const std::string& executable_file_name() {
    // The link is read on the first call; later calls, from whichever thread, get the same string.
    static const std::string name = read_executable_name();
    return name;
}

std::string prepare_notification_shim(std::string_view script) {
    std::string text(script);
    // The search resumes behind the inserted "false", 5 characters long: after a hit at 10 it goes
    // on from 15.
    for (std::size_t at = text.find(kWindowsPlaceholder); at != std::string::npos;
         at = text.find(kWindowsPlaceholder, at + 5))
        text.replace(at, kWindowsPlaceholder.size(), "false");
    return text;
}

}  // namespace telvar::desktop
