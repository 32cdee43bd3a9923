#include "desktop/window_state_file.hpp"

#include <glib.h>
#include <glib/gstdio.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <array>
#include <limits>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/outside_json.hpp"

namespace telvar::desktop {
namespace {

using nlohmann::json;

// A window-state file is a few hundred bytes per window; anything far
// larger is not ours and is not read into memory.
constexpr goffset kMaxFileSize = 16 * 1024 * 1024;

constexpr std::array<std::string_view, 10> kFields = {"width",  "height",    "x",       "y",         "prev_x",
                                                      "prev_y", "maximized", "visible", "decorated", "fullscreen"};

bool is_field(std::string_view name) {
    for (auto f : kFields)
        if (f == name) return true;
    return false;
}

// nlohmann::json keeps the last of two equal keys without a word; the parse
// callback sees every key, so duplicates are caught there. Only window
// labels and the ten fields count: unknown members are ignored whole.
class DuplicateWatch {
public:
    bool on_event(nlohmann::json::parse_event_t event, const json& parsed) {
        using E = nlohmann::json::parse_event_t;
        switch (event) {
            case E::object_start: frames_.push_back({true, {}}); break;
            case E::array_start: frames_.push_back({false, {}}); break;
            case E::object_end:
            case E::array_end:
                if (!frames_.empty()) frames_.pop_back();
                break;
            case E::key: {
                if (frames_.empty() || !frames_.back().object || frames_.size() > 2) break;
                const auto& name = parsed.get_ref<const std::string&>();
                if (frames_.size() == 2 && !is_field(name)) break;
                if (!frames_.back().keys.insert(name).second && !duplicate_)
                    duplicate_ = (frames_.size() == 1 ? "window `" : "field `") + name + "` appears twice";
                break;
            }
            case E::value: break;
        }
        return true;
    }
    const std::optional<std::string>& duplicate() const { return duplicate_; }

private:
    struct Frame {
        bool object;
        std::set<std::string, std::less<>> keys;
    };
    std::vector<Frame> frames_;
    std::optional<std::string> duplicate_;
};

template <class T>
std::optional<T> integer_in_range(const json& value) {
    // Integers only: 100.0 or 1e2 are not window sizes this program wrote.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(v);
        return std::nullopt;
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
            v <= static_cast<std::int64_t>(std::numeric_limits<T>::max()))
            return static_cast<T>(v);
    }
    return std::nullopt;
}

Result<SavedWindowState, std::string> read_record(const json& object) {
    if (!object.is_object()) return Failure{std::string("is not an object")};
    SavedWindowState s;
    std::optional<std::string> fault;
    auto field = [&](std::string_view name) -> const json* {
        auto it = object.find(name);
        if (it == object.end()) {
            if (!fault) fault = "lacks field `" + std::string(name) + "`";
            return nullptr;
        }
        return &*it;
    };
    auto number = [&](std::string_view name, auto& out) {
        using T = std::remove_reference_t<decltype(out)>;
        const json* v = field(name);
        if (!v) return;
        if (auto n = integer_in_range<T>(*v)) {
            out = *n;
        } else if (!fault) {
            fault = "field `" + std::string(name) + "` is not " +
                    (std::is_signed_v<T> ? "a signed" : "an unsigned") + " 32-bit integer";
        }
    };
    auto boolean = [&](std::string_view name, bool& out) {
        const json* v = field(name);
        if (!v) return;
        if (v->is_boolean())
            out = v->get<bool>();
        else if (!fault)
            fault = "field `" + std::string(name) + "` is not a boolean";
    };
    number("width", s.width);
    number("height", s.height);
    number("x", s.x);
    number("y", s.y);
    number("prev_x", s.prev_x);
    number("prev_y", s.prev_y);
    boolean("maximized", s.maximized);
    boolean("visible", s.visible);
    boolean("decorated", s.decorated);
    boolean("fullscreen", s.fullscreen);
    if (fault) return Failure{*fault};
    return s;
}

}  // namespace

std::string WindowStateError::message() const {
    switch (kind_) {
        case Kind::InvalidFlags: return "Invalid state flags bits: " + detail_;
        case Kind::WindowNotFound: return "Couldn't find window with label: " + detail_;
        case Kind::Io:
        case Kind::Window: return detail_;
        case Kind::Format: return "invalid window-state file: " + detail_;
    }
    return detail_;
}

Result<std::uint32_t, WindowStateError> check_state_flags(std::uint64_t flags) {
    if ((flags & ~std::uint64_t{state_flags::kAll}) != 0) return Failure{WindowStateError::invalid_flags(std::to_string(flags))};
    return static_cast<std::uint32_t>(flags);
}

Result<WindowStateMap, WindowStateError> parse_window_state(std::string_view text) {
    DuplicateWatch watch;
    auto parsed = parse_outside_json(
        text, [&watch](int, nlohmann::json::parse_event_t event, json& value) { return watch.on_event(event, value); });
    if (!parsed) {
        if (parsed.error().kind == JsonInputError::Kind::TooDeep) return Failure{WindowStateError::format(parsed.error().message)};
        return Failure{WindowStateError::format("not JSON")};
    }
    const json& document = parsed.value();
    if (watch.duplicate()) return Failure{WindowStateError::format(*watch.duplicate())};
    if (!document.is_object()) return Failure{WindowStateError::format("the top level is not an object")};
    WindowStateMap states;
    for (const auto& [label, value] : document.items()) {
        auto record = read_record(value);
        if (!record) return Failure{WindowStateError::format("window `" + label + "` " + record.error())};
        states.emplace(label, record.value());
    }
    return states;
}

std::string serialize_window_state(const WindowStateMap& states) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [label, s] : states) {
        out[label] = nlohmann::ordered_json{
            {"width", s.width},         {"height", s.height},   {"x", s.x},
            {"y", s.y},                 {"prev_x", s.prev_x},   {"prev_y", s.prev_y},
            {"maximized", s.maximized}, {"visible", s.visible}, {"decorated", s.decorated},
            {"fullscreen", s.fullscreen},
        };
    }
    // Labels are the program's own; a label that is not UTF-8 is written
    // with replacement characters rather than failing the save.
    return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string window_state_path(std::string_view identifier) {
    g_autofree gchar* path = g_build_filename(g_get_user_config_dir(), std::string(identifier).c_str(),
                                              std::string(kWindowStateFileName).c_str(), nullptr);
    return path;
}

Result<WindowStateMap, WindowStateError> load_window_state(const std::string& path) {
    GStatBuf info{};
    if (g_stat(path.c_str(), &info) != 0) return Failure{WindowStateError::io(g_strerror(errno))};
    if (info.st_size > kMaxFileSize) return Failure{WindowStateError::format("the file is too large")};
    gchar* raw = nullptr;
    gsize length = 0;
    GError* error = nullptr;
    if (!g_file_get_contents(path.c_str(), &raw, &length, &error)) {
        std::string message = error->message;
        g_error_free(error);
        return Failure{WindowStateError::io(std::move(message))};
    }
    g_autofree gchar* owned = raw;
    return parse_window_state(std::string_view(owned, length));
}

namespace {

// The file a save replaces: the path itself, or, when it is a symbolic link
// (dotfile managers keep such links), the file the chain of links ends at,
// so that the link stays a link.
std::string file_to_replace(const std::string& path) {
    std::string current = path;
    // As many links as the kernel follows in one path (MAXSYMLINKS).
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
        g_autofree gchar* target = g_file_read_link(current.c_str(), nullptr);
        if (target == nullptr) return current;
        if (g_path_is_absolute(target)) {
            current = target;
        } else {
            g_autofree gchar* dir = g_path_get_dirname(current.c_str());
            g_autofree gchar* joined = g_build_filename(dir, target, nullptr);
            current = joined;
        }
    }
    return current;
}

WindowStateError io_error(const std::string& what, const std::string& path, int error) {
    return WindowStateError::io(what + " " + path + ": " + g_strerror(error));
}

}  // namespace

Status<WindowStateError> store_window_state(const std::string& path, const WindowStateMap& states) {
    g_autofree gchar* dir = g_path_get_dirname(path.c_str());
    // New configuration directories are private, as the XDG Base Directory
    // standard asks.
    if (g_mkdir_with_parents(dir, 0700) != 0) {
        const int saved = errno;
        return Failure{WindowStateError::io(std::string("Failed to create directory ") + dir + ": " +
                                            g_strerror(saved))};
    }
    const std::string target = file_to_replace(path);
    // The file keeps the mode the user gave it; a new one is private, as
    // the window's places on the screens are nobody else's business.
    mode_t mode = 0600;
    if (struct stat st {}; stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;

    // Written beside the file it replaces (a rename cannot cross file
    // systems), synced, then renamed over it.
    g_autofree gchar* target_dir = g_path_get_dirname(target.c_str());
    g_autofree gchar* base = g_path_get_basename(target.c_str());
    std::string temp = std::string(target_dir) + "/." + base + ".XXXXXX";
    const int fd = g_mkstemp_full(temp.data(), O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return Failure{io_error("Failed to create a file beside", target, errno)};
    const std::string text = serialize_window_state(states);
    auto fail = [&](const char* what) {
        const int saved = errno;
        close(fd);
        g_unlink(temp.c_str());
        return Failure{io_error(what, target, saved)};
    };
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail("Failed to write");
        done += static_cast<std::size_t>(n);
    }
    // The mode is set on the open file: the umask applies to open(), not
    // to fchmod().
    if (fchmod(fd, mode) != 0) return fail("Failed to set the mode of");
    if (fsync(fd) != 0) return fail("Failed to sync");
    if (close(fd) != 0) {
        const int saved = errno;
        g_unlink(temp.c_str());
        return Failure{io_error("Failed to write", target, saved)};
    }
    if (g_rename(temp.c_str(), target.c_str()) != 0) {
        const int saved = errno;
        g_unlink(temp.c_str());
        return Failure{io_error("Failed to replace", target, saved)};
    }
    return Ok{};
}

}  // namespace telvar::desktop
