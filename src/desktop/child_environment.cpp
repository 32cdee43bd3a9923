/*
 * Works out the environment and working directory for child processes, undoing what AppRun changed
 * for this program. Without AppRun's mark the parent's variables pass through as they are. With
 * it, the replaced variables and the bookkeeping are left out, and then the saved values are put
 * back.
 */
#include "desktop/child_environment.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

// POSIX leaves it to the program to declare this.
extern char** environ;

namespace telvar::desktop {
namespace {

// The variables packaging/appimage/AppRun replaces and saves.
constexpr std::array<std::string_view, 5> kReplaced = {
    "GIO_MODULE_DIR", "GDK_PIXBUF_MODULE_FILE", "GSETTINGS_SCHEMA_DIR", "GST_PLUGIN_SYSTEM_PATH_1_0",
    "GST_REGISTRY_1_0"};
constexpr std::string_view kSavedMark = "TELVAR_APPRUN_SAVED";
constexpr std::string_view kSavedPrefix = "TELVAR_SAVED_";

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::optional<std::string_view> value_of(const std::vector<std::string>& env, std::string_view name) {
    for (const auto& entry : env) {
        // An entry equal to the name but without "=" is skipped; substr would throw on it. "A="
        // yields an empty value, not nullopt.
        if (name_of(entry) == name && entry.size() > name.size()) {
            return std::string_view(entry).substr(name.size() + 1);
        }
    }
    return std::nullopt;
}

bool replaced(std::string_view name) {
    return std::find(kReplaced.begin(), kReplaced.end(), name) != kReplaced.end();
}

}  // namespace

ChildEnvironment child_environment(const std::vector<std::string>& parent) {
    if (value_of(parent, kSavedMark) != "1") return {parent, {}};

    ChildEnvironment child;
    for (const auto& entry : parent) {
        const std::string_view name = name_of(entry);
        // The mark needs its own test, as it does not begin with the saved prefix.
        if (name == kSavedMark || name.substr(0, kSavedPrefix.size()) == kSavedPrefix || replaced(name)) continue;
        child.variables.push_back(entry);
    }
    // What was set before AppRun ran comes back; what was unset stays unset.
    for (const std::string_view name : kReplaced) {
        const std::string set_mark = std::string(kSavedPrefix) + "SET_" + std::string(name);
        // A separate SET_ variable tells a variable that was empty from one that was unset. With
        // TELVAR_SAVED_SET_GIO_MODULE_DIR non-empty and no saved value, the child gets
        // "GIO_MODULE_DIR=".
        if (value_of(parent, set_mark).value_or("").empty()) continue;
        const std::string saved = std::string(kSavedPrefix) + std::string(name);
        child.variables.push_back(std::string(name) + "=" + std::string(value_of(parent, saved).value_or("")));
    }
    const auto owd = value_of(parent, "OWD");
    // A missing or empty OWD falls back to the root directory.
    child.directory = owd && !owd->empty() ? std::string(*owd) : std::string("/");
    return child;
}

ChildEnvironment child_environment_of_this_process() {
    std::vector<std::string> parent;
    // Copies each entry, so the result does not depend on later changes; no other thread may
    // change the environment during the loop.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) parent.emplace_back(*entry);
    return child_environment(parent);
}

}  // namespace telvar::desktop
