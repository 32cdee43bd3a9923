// The `path` facility's commands as pure functions on POSIX path texts, and
// the user's base directories after the XDG Base Directory Specification and
// xdg-user-dirs. Lexical only: nothing here touches the file system except
// reading user-dirs.dirs for the user directories.
//
// Page command shapes (arguments object -> result), for run_path_command:
//   basename          {"path": string, "ext"?: string}          -> string
//   dirname           {"path": string}                          -> string
//   extname           {"path": string}                          -> string
//   is_absolute       {"path": string}                          -> bool
//   join              {"paths": [string, ...]}                  -> string
//   normalize         {"path": string}                          -> string
//   resolve           {"paths": [string, ...]}                  -> string
//   resolve_directory {"directory": string, "path"?: string}    -> string
// "directory" is one of the BaseDirectory names below, written exactly
// ("AppConfig", "Download", ...). Failures are plain texts. The path texts of
// one command hold at most kMaxPathSegments segments (non-empty parts
// between slashes) in all.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace telvar::bridge::path {

// Far more than any real path has (a path of PATH_MAX bytes has at most
// 2048), and few enough that no command holds up the task pool.
inline constexpr std::size_t kMaxPathSegments = 4096;

// The last component, trailing slashes ignored; `ext` is cut from its end
// unless the component is exactly `ext`. "" and "/" fail: "path has no basename".
Result<std::string> basename(std::string_view path, std::optional<std::string_view> ext = std::nullopt);

// Everything before the last component ("." when there is nothing, "/" for a
// component directly under the root). "" and "/" fail: "path has no parent".
Result<std::string> dirname(std::string_view path);

// The last component's extension from its last ".", or "" when it has none
// (a leading dot alone, as in ".profile", is not an extension).
std::string extname(std::string_view path);

bool is_absolute(std::string_view path);

// Lexical normal form: repeated and trailing slashes dropped, "." removed,
// ".." folded into its parent (and dropped at the root). "" becomes ".".
std::string normalize(std::string_view path);

// The non-empty parts joined with "/" and normalised; "." when none.
std::string join(std::span<const std::string> parts);

// From the right, parts are prepended until one is absolute; a result still
// relative is taken relative to `current_directory`. Normalised. Linear in
// the length of the parts.
std::string resolve(std::span<const std::string> parts, std::string_view current_directory);

enum class BaseDirectory {
    Audio,
    Cache,
    Config,
    Data,
    LocalData,
    Document,
    Download,
    Picture,
    Desktop,
    Video,
    Runtime,
    Temp,
    Home,
    AppConfig,
    AppData,
    AppLocalData,
    AppCache,
    AppLog,
};

std::optional<BaseDirectory> base_directory_from_name(std::string_view name);
std::string_view base_directory_name(BaseDirectory directory);

// Where the directory functions look. `variable` reads an environment
// variable (nullopt when unset); `current_directory` gives the working
// directory at the time of the call.
struct PathEnvironment {
    std::function<std::optional<std::string>(std::string_view name)> variable;
    std::function<std::string()> current_directory;
    std::string identifier;  // names the App* directories, e.g. "com.telvar.app"

    static PathEnvironment from_process(std::string identifier);
};

// The directory, with `relative` appended and normalised when given.
Result<std::string> resolve_directory(BaseDirectory directory, std::optional<std::string_view> relative,
                                      const PathEnvironment& env);

// One page command by its short name ("basename", ...), arguments checked.
// An unknown name fails with "Command NAME not found".
Result<nlohmann::json> run_path_command(std::string_view command, const nlohmann::json& args,
                                        const PathEnvironment& env);

}  // namespace telvar::bridge::path
