/*
 * Keeps the answers to media requests per origin and device kind in a JSON object, and decides
 * from them whether a request is allowed, denied or put to the user. Reading tolerates malformed
 * entries, and new answers are merged into the same object.
 */
#include "app/media_permissions.hpp"

#include <optional>

namespace telvar::app {
namespace {

// Anything but the exact strings "allow" and "deny" counts as unanswered, so a damaged entry leads
// to a new question.
std::optional<bool> answer_of(const nlohmann::json& file, const std::string& origin, MediaKind kind) {
    if (!file.is_object() || !file.contains(origin)) return std::nullopt;
    const nlohmann::json& entry = file.at(origin);
    const char* name = media_kind_name(kind);
    if (!entry.is_object() || !entry.contains(name)) return std::nullopt;
    const nlohmann::json& value = entry.at(name);
    if (value == "allow") return true;
    if (value == "deny") return false;
    return std::nullopt;
}

}  // namespace

const char* media_kind_name(MediaKind kind) {
    switch (kind) {
        case MediaKind::Microphone:
            return "microphone";
        case MediaKind::Camera:
            return "camera";
        case MediaKind::Screen:
            return "screen";
    }
    return "screen";
}

std::string media_prompt_text(const std::vector<MediaKind>& kinds) {
    std::string text = "TELVAR wants to use your ";
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        // Three kinds read "microphone, camera and screen", two "microphone and camera".
        if (i > 0) text += i + 1 == kinds.size() ? " and " : ", ";
        text += media_kind_name(kinds[i]);
    }
    return text;
}

MediaAnswers::MediaAnswers(nlohmann::json file) {
    if (file.is_object()) file_ = std::move(file);
}

MediaDecision MediaAnswers::decide(const std::string& origin, const std::vector<MediaKind>& kinds) const {
    // Without this, an empty request would reach the end with nothing unanswered and be allowed.
    if (kinds.empty()) return {MediaDecision::Outcome::Deny, {}};
    std::vector<MediaKind> unanswered;
    for (MediaKind kind : kinds) {
        auto answer = answer_of(file_, origin, kind);
        // One denial settles the whole request, even when other kinds are allowed or unanswered.
        if (answer && !*answer) return {MediaDecision::Outcome::Deny, {}};
        if (!answer) unanswered.push_back(kind);
    }
    if (unanswered.empty()) return {MediaDecision::Outcome::Allow, {}};
    // Only the open kinds are returned: with the microphone allowed and the camera unanswered,
    // just the camera is asked about.
    return {MediaDecision::Outcome::Ask, std::move(unanswered)};
}

// Unlike in decide, a denied kind does not outweigh an allowed one.
bool MediaAnswers::any_allowed(const std::string& origin, const std::vector<MediaKind>& kinds) const {
    for (MediaKind kind : kinds)
        if (answer_of(file_, origin, kind).value_or(false)) return true;
    return false;
}

void MediaAnswers::remember(const std::string& origin, const std::vector<MediaKind>& kinds, bool allowed) {
    nlohmann::json& entry = file_[origin];
    // A new or malformed entry becomes an object, as indexing another type by name would throw.
    // Answers for kinds not listed stay.
    if (!entry.is_object()) entry = nlohmann::json::object();
    for (MediaKind kind : kinds) entry[media_kind_name(kind)] = allowed ? "allow" : "deny";
}

}  // namespace telvar::app
