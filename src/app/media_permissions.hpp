// The user's answers to the service's requests for the microphone, the
// camera and the screen: one answer per origin and kind, kept in
// media-permissions.json in the configuration directory, and what a new
// request gets from them.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace telvar::app {

enum class MediaKind { Microphone, Camera, Screen };

// The file's name for a kind: "microphone", "camera", "screen".
const char* media_kind_name(MediaKind kind);

// "TELVAR wants to use your microphone and camera", naming each kind asked
// for ("… your microphone, camera and screen").
std::string media_prompt_text(const std::vector<MediaKind>& kinds);

struct MediaDecision {
    enum class Outcome { Allow, Deny, Ask };
    Outcome outcome;
    std::vector<MediaKind> ask;  // Ask: the kinds without an answer yet
};

// The answers, as the file holds them: {"<origin>": {"camera": "allow",
// "microphone": "deny"}}. Anything else in the file (other values, other
// types) counts as no answer.
class MediaAnswers {
public:
    MediaAnswers() = default;
    explicit MediaAnswers(nlohmann::json file);

    // Denied when any kind was denied, allowed when every kind was allowed,
    // otherwise the kinds to ask about. No kinds at all is denied.
    MediaDecision decide(const std::string& origin, const std::vector<MediaKind>& kinds) const;
    // Whether any of the kinds was allowed for the origin.
    bool any_allowed(const std::string& origin, const std::vector<MediaKind>& kinds) const;
    void remember(const std::string& origin, const std::vector<MediaKind>& kinds, bool allowed);
    const nlohmann::json& file() const { return file_; }

private:
    nlohmann::json file_ = nlohmann::json::object();
};

inline constexpr const char* kMediaPermissionsFileName = "media-permissions.json";

}  // namespace telvar::app
