/*
 * Loads and saves small JSON settings as whole files below the user's configuration directory. A
 * load yields an object or a failure text, so callers need not check for arrays or scalars. A save
 * makes the directory first and then swaps in the complete new text. Nothing is cached or locked
 * between calls.
 */
#include "desktop/config_store.hpp"

#include <glib.h>
#include <glib/gstdio.h>

#include <cerrno>

#include "base/outside_json.hpp"

namespace telvar::desktop {
namespace {

// These files hold a handful of values; anything far larger is not ours.
constexpr goffset kMaxConfigSize = 1024 * 1024;

}  // namespace

std::string config_file_path(std::string_view identifier, std::string_view name) {
    g_autofree gchar* path =
        g_build_filename(g_get_user_config_dir(), std::string(identifier).c_str(), std::string(name).c_str(), nullptr);
    return path;
}

Result<nlohmann::json> load_config_object(const std::string& path) {
    GStatBuf info{};
    if (g_stat(path.c_str(), &info) != 0) {
        // A file that does not exist yet is the normal first state and no failure; other stat
        // errors are reported.
        if (errno == ENOENT) return nlohmann::json::object();
        return Failure{path + ": " + g_strerror(errno)};
    }
    if (info.st_size > kMaxConfigSize) return Failure{path + ": the file is too large"};
    gchar* raw = nullptr;
    gsize length = 0;
    GError* error = nullptr;
    if (!g_file_get_contents(path.c_str(), &raw, &length, &error)) {
        std::string message = path + ": " + error->message;
        g_error_free(error);
        return Failure{std::move(message)};
    }
    g_autofree gchar* owned = raw;
    auto value = parse_outside_json(std::string_view(owned, length));
    if (value && value->is_object()) return std::move(value).value();
    // Too deep nesting keeps the parser's own message; other malformed text and valid non-objects
    // such as [1] share the text below.
    if (!value && value.error().kind == JsonInputError::Kind::TooDeep) return Failure{path + ": " + value.error().message};
    return Failure{path + ": not a JSON object"};
}

Status<> store_config(const std::string& path, const nlohmann::json& value) {
    g_autofree gchar* dir = g_path_get_dirname(path.c_str());
    if (g_mkdir_with_parents(dir, 0700) != 0) {
        // Building the message may change errno, so it is kept first.
        const int saved = errno;
        return Failure{std::string("Failed to create directory ") + dir + ": " + g_strerror(saved)};
    }
    // Invalid UTF-8 in a value becomes U+FFFD here; the library's strict handler would throw.
    const std::string text = value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    GError* error = nullptr;
    const auto flags =
        static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT | G_FILE_SET_CONTENTS_DURABLE);
    if (!g_file_set_contents_full(path.c_str(), text.data(), static_cast<gssize>(text.size()), flags, 0600, &error)) {
        std::string message = error->message;
        g_error_free(error);
        return Failure{std::move(message)};
    }
    return Ok{};
}

}  // namespace telvar::desktop
