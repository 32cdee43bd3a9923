// Showing files in the desktop's file manager: the freedesktop FileManager1
// interface, with the desktop portal's OpenURI.OpenDirectory as fallback.
#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "desktop/opener.hpp"
#include "desktop/session_bus.hpp"
#include "shell/gobject_ptr.hpp"

namespace telvar::desktop {
namespace {

constexpr int kCallTimeoutMs = 10000;

std::string take_message(GError* error) {
    shell::GErrorPtr owned(error);
    return owned ? owned->message : "unknown error";
}

Status<> show_items(GDBusConnection* connection, const std::vector<std::string>& paths) {
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    for (const auto& path : paths) {
        shell::GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
        if (uri) g_variant_builder_add(&uris, "s", uri.get());
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
        &error);
    if (reply == nullptr) return Failure{take_message(error)};
    g_variant_unref(reply);
    return Ok{};
}

// The portal takes the file itself as a descriptor, not its name.
Status<> open_directory(GDBusConnection* connection, const std::string& path) {
    const int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return Failure{std::string(g_strerror(errno))};
    auto fds = shell::adopt(g_unix_fd_list_new_from_array(&fd, 1));  // takes the descriptor
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        connection, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "org.freedesktop.portal.OpenURI", "OpenDirectory", g_variant_new("(sha{sv})", "", 0, &options), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, fds.get(), nullptr, nullptr, &error);
    if (reply == nullptr) return Failure{take_message(error)};
    g_variant_unref(reply);
    return Ok{};
}

}  // namespace

Status<OpenerError> reveal_items(const std::vector<std::string>& paths) {
    std::vector<std::string> canonical;
    for (const auto& path : paths) {
        // A NUL character would cut the path short: another path than given.
        if (path.find('\0') != std::string::npos)
            return Failure{OpenerError{OpenerError::Kind::Path, "the path holds a NUL character", std::nullopt}};
        char resolved[PATH_MAX];
        // One text for every reason (missing, no permission, not a
        // directory on the way): a page learns nothing of which it was.
        if (realpath(path.c_str(), resolved) == nullptr)
            return Failure{OpenerError{OpenerError::Kind::PathUnreachable, path, std::nullopt}};
        canonical.emplace_back(resolved);
    }
    if (canonical.empty()) return Ok{};
    auto connection = open_session_connection();
    if (!connection) return Failure{OpenerError{OpenerError::Kind::Reveal, connection.error(), std::nullopt}};
    if (show_items(connection->get(), canonical)) return Ok{};
    for (const auto& path : canonical) {
        auto opened = open_directory(connection->get(), path);
        if (!opened) return Failure{OpenerError{OpenerError::Kind::Reveal, opened.error(), std::nullopt}};
    }
    return Ok{};
}

}  // namespace telvar::desktop
