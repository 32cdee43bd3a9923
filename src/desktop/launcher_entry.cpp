/*
 * Reads an unread count from the start of a title and publishes it as a D-Bus signal for docks.
 * The parser is strict, so a title that merely begins with a parenthesis gives no count, and the
 * publisher turns a missing count into a hidden badge. No state is kept: each update carries the
 * full value again.
 */
#include "desktop/launcher_entry.hpp"

#include <limits>

namespace telvar::desktop {
namespace {

constexpr std::size_t kMaxDigits = 9;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::optional<std::uint64_t> unread_count_from_title(std::string_view title) {
    std::size_t i = 0;
    while (i < title.size() && is_blank(title[i])) ++i;
    if (i >= title.size() || title[i] != '(') return std::nullopt;
    ++i;
    const std::size_t digits_start = i;
    std::uint64_t count = 0;
    while (i < title.size() && title[i] >= '0' && title[i] <= '9') {
        // A tenth digit rejects the title rather than cutting the number: 999999999 is the largest
        // count, and leading zeros use up digits too.
        if (i - digits_start == kMaxDigits) return std::nullopt;
        count = count * 10 + static_cast<std::uint64_t>(title[i] - '0');
        ++i;
    }
    if (i == digits_start) return std::nullopt;
    if (i < title.size() && title[i] == '+') ++i;
    if (i >= title.size() || title[i] != ')') return std::nullopt;
    ++i;
    // "(3) Inbox" and "(3)" pass, "(3)rd" does not.
    if (i < title.size() && !is_blank(title[i])) return std::nullopt;
    return count;
}

std::string launcher_entry_path(std::string_view app_uri) {
    // Unity and the docks that followed it only need a path that is stable
    // for the uri; g_str_hash (djb2) is stable across runs and versions.
    const std::string uri(app_uri);
    return "/com/canonical/unity/launcherentry/" + std::to_string(g_str_hash(uri.c_str()));
}

Status<> emit_launcher_entry_update(GDBusConnection* connection, const std::string& app_uri,
                                    std::optional<std::uint64_t> count) {
    if (connection == nullptr) return Failure{std::string("no session bus")};
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    const auto value = static_cast<gint64>(std::min<std::uint64_t>(count.value_or(0), std::numeric_limits<gint64>::max()));
    g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(value));
    // A count of 0 hides the badge just as a missing count does.
    g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(count.has_value() && *count > 0));
    GError* error = nullptr;
    // The null destination makes this a broadcast; building the arguments also consumes the
    // properties builder.
    const bool sent = g_dbus_connection_emit_signal(connection, nullptr, launcher_entry_path(app_uri).c_str(),
                                                    "com.canonical.Unity.LauncherEntry", "Update",
                                                    g_variant_new("(sa{sv})", app_uri.c_str(), &properties), &error);
    if (!sent) {
        std::string message = error ? error->message : "the signal could not be sent";
        if (error) g_error_free(error);
        return Failure{std::move(message)};
    }
    // Emitting only queues the message; the flush blocks until it is written out.
    g_dbus_connection_flush(connection, nullptr, nullptr, nullptr);
    return Ok{};
}

}  // namespace telvar::desktop
