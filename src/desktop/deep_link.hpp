// Links of the program's own URL scheme: the one taken from the command line
// at start-up, the current links the pages can ask for, and the texts of the
// internal announcement and of the page event that relays it.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace telvar::desktop {

inline constexpr std::string_view kDeepLinkFacility = "deep-link";
inline constexpr std::string_view kDeepLinkAnnouncement = "deep-link://new-url";  // internal event
inline constexpr std::string_view kDeepLinkPageEvent = "deep-link";
inline constexpr std::string_view kDeepLinkGetCurrent = "plugin:deep-link|get_current";

// The scheme list of the facility's settings, {"desktop": {"schemes": [...]}}.
// Missing or malformed parts give an empty list; non-text entries are skipped.
std::vector<std::string> deep_link_schemes(const nlohmann::json& facility_settings);

// The start link: the sole argument after argument 0, parsed as an absolute
// URL after the WHATWG URL Standard, whose scheme equals an entry of
// `schemes` byte for byte. Returns its serialisation (the scheme lower-cased
// by the parser), or nullopt: no argument, more than one, not UTF-8, not a
// URL, or another scheme.
std::optional<std::string> intake_start_link(const std::vector<std::string>& argv,
                                             const std::vector<std::string>& schemes);

// The current links, read by page commands on the task pool and written at
// start-up; the mutex serialises the two.
class DeepLinkState {
public:
    // Replaces the whole value with a list of this one link.
    void set_single(std::string url);

    // A copy: a JSON array of URL texts, or null when no link was taken.
    nlohmann::json current() const;

private:
    mutable std::mutex mutex_;
    std::optional<std::vector<std::string>> links_;
};

// Payload of the internal announcement: the JSON array text ["<url>"].
std::string announcement_payload(const std::string& url);

// Payload of the page event: a JSON string whose content is the
// announcement's payload text, so the page gets a string it parses itself.
std::string page_event_payload(std::string_view announcement);

}  // namespace telvar::desktop
