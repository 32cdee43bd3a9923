/*
 * Answers the page's path commands: a call has its argument shapes and its total segment count
 * checked first, and only then reaches the function that does the work. The path functions operate
 * on text alone and never ask the file system, with normalize giving most results their final
 * form. Directory lookups take variables, current directory and identifier from the
 * PathEnvironment passed in, and read user-dirs.dirs for the user's media and document folders.
 * Failures travel up as Result texts and become the command's error unchanged.
 */
#include "bridge/path_commands.hpp"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "bridge/args.hpp"
#include "bridge/texts.hpp"

namespace telvar::bridge::path {

namespace {

// Stops at one character, so "///" shrinks to "/" and the root is never lost; "" stays "".
std::string_view strip_trailing_slashes(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return path;
}

// The last component, or nullopt for "" and paths made only of slashes.
std::optional<std::string_view> last_component(std::string_view path) {
    path = strip_trailing_slashes(path);
    if (path.empty() || path == "/") return std::nullopt;
    const auto slash = path.rfind('/');
    // Without a slash the whole text is the component; otherwise "/a/b/" has become "/a/b" and
    // gives "b".
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Read in both directions, name to value and value to name. A new directory needs a row here and a
// case in base_path. Keep the count equal to the number of rows: a larger one would add rows with
// an empty name, which the name "" would then match.
constexpr std::array<std::pair<std::string_view, BaseDirectory>, 18> kBaseDirectories = {{
    {"Audio", BaseDirectory::Audio},
    {"Cache", BaseDirectory::Cache},
    {"Config", BaseDirectory::Config},
    {"Data", BaseDirectory::Data},
    {"LocalData", BaseDirectory::LocalData},
    {"Document", BaseDirectory::Document},
    {"Download", BaseDirectory::Download},
    {"Picture", BaseDirectory::Picture},
    {"Desktop", BaseDirectory::Desktop},
    {"Video", BaseDirectory::Video},
    {"Runtime", BaseDirectory::Runtime},
    {"Temp", BaseDirectory::Temp},
    {"Home", BaseDirectory::Home},
    {"AppConfig", BaseDirectory::AppConfig},
    {"AppData", BaseDirectory::AppData},
    {"AppLocalData", BaseDirectory::AppLocalData},
    {"AppCache", BaseDirectory::AppCache},
    {"AppLog", BaseDirectory::AppLog},
}};

using Lookup = Result<std::string>;

Lookup unavailable(BaseDirectory directory, std::string_view reason) {
    return Failure{texts::base_directory_unavailable(base_directory_name(directory), reason)};
}

Lookup home_directory(const PathEnvironment& env) {
    auto home = env.variable("HOME");
    // An empty HOME is not absolute either, so it fails the same way as an unset one.
    if (!home || !is_absolute(*home)) return unavailable(BaseDirectory::Home, "HOME is not set to an absolute path");
    return normalize(*home);
}

// XDG Base Directory Specification: a variable that is unset, empty or
// relative is ignored and the default below the home directory applies.
Lookup xdg_base(const PathEnvironment& env, std::string_view variable, std::string_view fallback) {
    if (auto value = env.variable(variable); value && is_absolute(*value)) return normalize(*value);
    // Home is needed only for the fallback, so an absolute variable works even when HOME is
    // missing.
    auto home = home_directory(env);
    if (!home.ok()) return home;
    return normalize(home.value() + "/" + std::string(fallback));
}

// One value of user-dirs.dirs: "$HOME/rest" or "/absolute", in double quotes,
// with backslash escapes. Anything else is ignored, as xdg-user-dirs does.
std::optional<std::string> user_dir_value(std::string_view raw, const std::string& home) {
    // Two characters at least, so that one is left to look at after the opening quote is removed.
    if (raw.size() < 2 || raw.front() != '"') return std::nullopt;
    raw.remove_prefix(1);
    std::string prefix;
    if (raw.starts_with("$HOME")) {
        raw.remove_prefix(5);
        // $HOME must be the whole variable name: "$HOMEPAGE/x" is refused, while "$HOME" alone
        // means the home directory itself.
        if (!raw.empty() && raw.front() != '/' && raw.front() != '"') return std::nullopt;
        prefix = home;
    } else if (raw.front() != '/') {
        return std::nullopt;
    }
    std::string value = prefix;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '"') return normalize(value);
        // Skipping the backslash takes the next character literally, so an escaped quote does not
        // end the value.
        if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
        value += raw[i];
    }
    return std::nullopt;  // no closing quote
}

// The user directories of xdg-user-dirs, read from
// $XDG_CONFIG_HOME/user-dirs.dirs. GLib's g_get_user_special_dir reads the
// same file but caches it and the home directory once per process, which
// would ignore the environment given here.
Lookup user_dir(const PathEnvironment& env, BaseDirectory directory, std::string_view key) {
    auto home = home_directory(env);
    if (!home.ok()) return home;
    auto config = xdg_base(env, "XDG_CONFIG_HOME", ".config");
    if (!config.ok()) return config;
    const std::string variable = "XDG_" + std::string(key) + "_DIR";
    std::optional<std::string> found;
    // A file that is missing or cannot be opened yields no lines, which leads to the same result
    // as a file without the entry.
    std::ifstream file(config.value() + "/user-dirs.dirs");
    for (std::string line; std::getline(file, line);) {
        std::string_view rest(line);
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
        // The "=" must follow the name directly. This also keeps a longer name that merely begins
        // with the wanted one from matching.
        if (!rest.starts_with(variable) || !rest.substr(variable.size()).starts_with('=')) continue;
        rest.remove_prefix(variable.size() + 1);
        // A later line with an unusable value does not clear an earlier good one.
        if (auto value = user_dir_value(rest, home.value())) found = std::move(value);  // the last one counts
    }
    if (found) return *found;
    // Without an entry only the desktop has a conventional place.
    if (directory == BaseDirectory::Desktop) return home.value() + "/Desktop";
    return unavailable(directory, variable + " is not set in user-dirs.dirs");
}

Lookup base_path(BaseDirectory directory, const PathEnvironment& env) {
    // Takes the base as a Result so that its failure passes through untouched, still naming the
    // underlying directory. With base /home/u/.local/share, identifier app and suffix logs the
    // path is /home/u/.local/share/app/logs.
    auto in_app = [&](Lookup base, std::string_view suffix = {}) -> Lookup {
        if (!base.ok()) return base;
        std::string path = base.value() + "/" + env.identifier;
        if (!suffix.empty()) path.append("/").append(suffix);
        return normalize(path);
    };
    switch (directory) {
        case BaseDirectory::Home: return home_directory(env);
        case BaseDirectory::Config: return xdg_base(env, "XDG_CONFIG_HOME", ".config");
        case BaseDirectory::Data:
        // Data and LocalData are the same place here, so AppData and AppLocalData coincide too.
        case BaseDirectory::LocalData: return xdg_base(env, "XDG_DATA_HOME", ".local/share");
        case BaseDirectory::Cache: return xdg_base(env, "XDG_CACHE_HOME", ".cache");
        case BaseDirectory::Runtime: {
            // No default: the XDG Base Directory Specification leaves a missing runtime directory
            // to the application, and guessing one could share it with others.
            auto value = env.variable("XDG_RUNTIME_DIR");
            if (!value || !is_absolute(*value)) {
                return unavailable(directory, "XDG_RUNTIME_DIR is not set to an absolute path");
            }
            return normalize(*value);
        }
        case BaseDirectory::Temp: {
            auto value = env.variable("TMPDIR");
            // Unlike the runtime directory this lookup cannot fail: an unset, empty or relative
            // TMPDIR falls back to /tmp.
            return value && is_absolute(*value) ? normalize(*value) : std::string("/tmp");
        }
        case BaseDirectory::Desktop: return user_dir(env, directory, "DESKTOP");
        case BaseDirectory::Document: return user_dir(env, directory, "DOCUMENTS");
        case BaseDirectory::Download: return user_dir(env, directory, "DOWNLOAD");
        case BaseDirectory::Picture: return user_dir(env, directory, "PICTURES");
        case BaseDirectory::Video: return user_dir(env, directory, "VIDEOS");
        case BaseDirectory::Audio: return user_dir(env, directory, "MUSIC");
        // The App cases call base_path again with a directory that is not an App one, so the
        // recursion is one level deep.
        case BaseDirectory::AppConfig: return in_app(base_path(BaseDirectory::Config, env));
        case BaseDirectory::AppData: return in_app(base_path(BaseDirectory::Data, env));
        case BaseDirectory::AppLocalData: return in_app(base_path(BaseDirectory::LocalData, env));
        case BaseDirectory::AppCache: return in_app(base_path(BaseDirectory::Cache, env));
        case BaseDirectory::AppLog: return in_app(base_path(BaseDirectory::LocalData, env), "logs");
    }
    // Reached only by a value none of the cases covers; the text then carries its number, as there
    // may be no name for it.
    return Failure{texts::unknown_base_directory(std::to_string(static_cast<int>(directory)))};
}

// "paths" must be an array of strings.
Result<std::vector<std::string>> string_list(std::string_view command, const nlohmann::json& value) {
    // The caller has already had check_args confirm an array. One element that is not a string
    // fails the whole list, and an empty array gives an empty list.
    std::vector<std::string> parts;
    parts.reserve(value.size());
    for (const auto& element : value) {
        if (!element.is_string()) {
            return Failure{texts::wrong_argument_type(command, "paths", "an array of strings",
                                                      "an array with a non-string element")};
        }
        parts.push_back(element.get<std::string>());
    }
    return parts;
}

Result<nlohmann::json> to_json(Result<std::string> result) {
    if (!result.ok()) return Failure{std::move(result).error()};
    return nlohmann::json(std::move(result).value());
}

}  // namespace

// The extension is cut only from a longer name, so the result is never empty: "a.txt" with ".txt"
// gives "a", but ".txt" with ".txt" stays ".txt". The match is plain text, and ext needs no
// leading dot.
Result<std::string> basename(std::string_view path, std::optional<std::string_view> ext) {
    auto name = last_component(path);
    if (!name) return Failure{texts::path_has_no_basename()};
    if (ext && !ext->empty() && name->size() > ext->size() && name->ends_with(*ext)) {
        name->remove_suffix(ext->size());
    }
    return std::string(*name);
}

Result<std::string> dirname(std::string_view path) {
    path = strip_trailing_slashes(path);
    if (path.empty() || path == "/") return Failure{texts::path_has_no_parent()};
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::string(".");
    // The slash is kept in the cut so that the parent of "/a" is "/" and not "". For "/a//b" the
    // cut is "/a//", which strips to "/a".
    std::string_view parent = strip_trailing_slashes(path.substr(0, slash + 1));
    return std::string(parent);
}

std::string extname(std::string_view path) {
    const auto name = last_component(path);
    // ".." needs its own test: its last dot is at index 1, so the code below would return "." as
    // its extension.
    if (!name || *name == "..") return {};
    const auto dot = name->rfind('.');
    // A leading dot marks a hidden name, not an extension: ".profile" gives "", "a.tar.gz" gives
    // ".gz", and "a." gives ".".
    if (dot == std::string_view::npos || dot == 0) return {};
    return std::string(name->substr(dot));
}

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// Folds the path by text alone, so "link/.." disappears even if link is a symbolic link to
// somewhere else. Trailing slashes are dropped. The segments are views into path, which must stay
// alive until the result is built.
std::string normalize(std::string_view path) {
    const bool absolute = is_absolute(path);
    std::vector<std::string_view> segments;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        // For the last segment find returns npos, which min turns into the end of the text; pos
        // then becomes size + 1 and ends the loop before substr could be given a start past the
        // end.
        const auto end = std::min(path.find('/', pos), path.size());
        const std::string_view segment = path.substr(pos, end - pos);
        pos = end + 1;
        if (segment.empty() || segment == ".") continue;
        if (segment == "..") {
            // A ".." removes the segment before it, unless that is itself a kept "..". With none
            // to remove, a relative path keeps it and an absolute one drops it: "a/../../b" gives
            // "../b", "/../b" gives "/b".
            if (!segments.empty() && segments.back() != "..") {
                segments.pop_back();
            } else if (!absolute) {
                segments.push_back(segment);
            }
            continue;
        }
        segments.push_back(segment);
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0) out += '/';
        out.append(segments[i]);
    }
    // Only a relative path can end up empty here, as "" and "a/.." do; it means the current
    // directory.
    if (out.empty()) out = ".";
    return out;
}

// A later absolute part does not start over, unlike in resolve: "/a" and "/b" give "/a/b". No
// parts, or only empty ones, give ".".
std::string join(std::span<const std::string> parts) {
    std::string joined;
    for (const auto& part : parts) {
        if (part.empty()) continue;
        if (!joined.empty()) joined += '/';
        joined += part;
    }
    return normalize(joined);
}

std::string resolve(std::span<const std::string> parts, std::string_view current_directory) {
    // Everything before the last absolute part is overridden by it: find it,
    // then join from there once, in order (prepending part by part would
    // copy the text built so far for every part).
    std::size_t start = parts.size();
    while (start > 0 && !is_absolute(parts[start - 1])) --start;
    // With "/a", "/b", "../c" the search stops at start 2, one past "/b"; stepping back to 1
    // builds "/b/../c/", which normalizes to "/c". If start reaches 0 no part is absolute, and the
    // current directory goes in front; without parts it is the whole result.
    std::string resolved;
    if (start == 0) {
        resolved.append(current_directory).append("/");
    } else {
        --start;
    }
    for (std::size_t i = start; i < parts.size(); ++i) {
        if (parts[i].empty()) continue;
        resolved.append(parts[i]).append("/");
    }
    return normalize(resolved);
}

// The match is exact and case-sensitive, so "home" is not found.
std::optional<BaseDirectory> base_directory_from_name(std::string_view name) {
    for (const auto& [text, directory] : kBaseDirectories) {
        if (text == name) return directory;
    }
    return std::nullopt;
}

// The view points at a string literal, so it stays valid for the whole run.
std::string_view base_directory_name(BaseDirectory directory) {
    for (const auto& [text, value] : kBaseDirectories) {
        if (value == directory) return text;
    }
    return "unknown";
}

PathEnvironment PathEnvironment::from_process(std::string identifier) {
    PathEnvironment env;
    // The variable is read anew on each call, not captured here, so later changes to the process
    // environment are seen.
    env.variable = [](std::string_view name) -> std::optional<std::string> {
        // getenv needs a terminated string, which a view does not promise, hence the copy.
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
    env.current_directory = [] {
        // The error_code form reports a failure, such as a deleted working directory, without
        // throwing. The fallback "/" still gives resolve an absolute start.
        std::error_code error;
        auto cwd = std::filesystem::current_path(error);
        return error ? std::string("/") : cwd.string();
    };
    env.identifier = std::move(identifier);
    return env;
}

Result<std::string> resolve_directory(BaseDirectory directory, std::optional<std::string_view> relative,
                                      const PathEnvironment& env) {
    auto base = base_path(directory, env);
    if (!base.ok() || !relative || relative->empty()) return base;
    // The relative text is appended, never substituted: "/x" below /home/u gives /home/u/x.
    return normalize(base.value() + "/" + std::string(*relative));
}

// Counts runs of characters between slashes without allocating: "/a//b/" has 2. The segments "."
// and ".." count as well, since normalize has to walk over them.
std::size_t segment_count(std::string_view path) {
    std::size_t count = 0;
    bool in_segment = false;
    for (char c : path) {
        if (c == '/') {
            in_segment = false;
        } else if (!in_segment) {
            in_segment = true;
            ++count;
        }
    }
    return count;
}

// The segments of the path text, or of all path texts, in args[name].
std::size_t segments_in(const nlohmann::json& args, std::string_view name) {
    // get_ptr gives null for another type where a reference would throw, so odd input counts as 0
    // segments here and is left to the type checks.
    const auto* object = args.get_ptr<const nlohmann::json::object_t*>();
    if (object == nullptr) return 0;
    const auto it = object->find(std::string(name));
    if (it == object->end()) return 0;
    if (const auto* text = it->second.get_ptr<const std::string*>()) return segment_count(*text);
    std::size_t count = 0;
    if (const auto* array = it->second.get_ptr<const nlohmann::json::array_t*>()) {
        for (const auto& element : *array) {
            if (const auto* text = element.get_ptr<const std::string*>()) count += segment_count(*text);
        }
    }
    return count;
}

// Each branch must call checked before it touches args, because the readers below rely on the
// shapes it confirms. Commands are told apart by exact name, and an unknown one gets the not-found
// text.
Result<nlohmann::json> run_path_command(std::string_view command, const nlohmann::json& args,
                                        const PathEnvironment& env) {
    static constexpr ArgSpec kPath[] = {{"path", ArgType::String, true}};
    static constexpr ArgSpec kBasename[] = {{"path", ArgType::String, true}, {"ext", ArgType::String, false}};
    static constexpr ArgSpec kPaths[] = {{"paths", ArgType::Array, true}};
    static constexpr ArgSpec kDirectory[] = {{"directory", ArgType::String, true},
                                             {"path", ArgType::String, false}};

    // Argument shapes, then the number of segments of every path text.
    auto checked = [&](std::span<const ArgSpec> specs) -> std::optional<std::string> {
        if (auto error = check_args(command, specs, args)) return error;
        // The limit applies to the sum over all declared members, not to each path, so many short
        // paths in one call count like a single long one. Exactly kMaxPathSegments still passes.
        std::size_t segments = 0;
        for (const auto& spec : specs) segments += segments_in(args, spec.name);
        if (segments > kMaxPathSegments) return texts::too_many_path_segments(kMaxPathSegments);
        return std::nullopt;
    };
    auto text = [&](std::string_view key) -> std::string_view {
        // The returned view points into args and copies nothing, so args must outlive its use.
        return args.at(key).get_ref<const std::string&>();
    };
    auto optional_text = [&](std::string_view key) -> std::optional<std::string_view> {
        const auto it = args.find(key);
        // JSON null counts as not given, as in check_args; without this test get_ref would throw
        // on it.
        if (it == args.end() || it->is_null()) return std::nullopt;
        return std::string_view(it->get_ref<const std::string&>());
    };

    if (command == "basename") {
        if (auto error = checked(kBasename)) return Failure{*error};
        return to_json(basename(text("path"), optional_text("ext")));
    }
    if (command == "dirname" || command == "extname" || command == "is_absolute" || command == "normalize") {
        if (auto error = checked(kPath)) return Failure{*error};
        const std::string_view path = text("path");
        if (command == "dirname") return to_json(dirname(path));
        if (command == "extname") return nlohmann::json(extname(path));
        if (command == "is_absolute") return nlohmann::json(is_absolute(path));
        return nlohmann::json(normalize(path));
    }
    if (command == "join" || command == "resolve") {
        if (auto error = checked(kPaths)) return Failure{*error};
        auto parts = string_list(command, args.at("paths"));
        if (!parts.ok()) return Failure{std::move(parts).error()};
        if (command == "join") return nlohmann::json(join(parts.value()));
        // The current directory is asked for only here, and it is fetched even when an absolute
        // part makes it unnecessary.
        return nlohmann::json(resolve(parts.value(), env.current_directory()));
    }
    if (command == "resolve_directory") {
        if (auto error = checked(kDirectory)) return Failure{*error};
        const auto directory = base_directory_from_name(text("directory"));
        if (!directory) return Failure{texts::unknown_base_directory(text("directory"))};
        return to_json(resolve_directory(*directory, optional_text("path"), env));
    }
    return Failure{texts::command_not_found(command)};
}

}  // namespace telvar::bridge::path
