/*
 * Takes a link of an accepted scheme from the command line, holds the current links for readers on
 * other threads, and builds the JSON texts that pass a link on. The scheme list is drawn from the
 * settings and decides which start link is accepted. The link returned is the parser's
 * serialisation, not the raw argument.
 */
#include "desktop/deep_link.hpp"

#include <glib.h>

#include <algorithm>

#include "net/url.hpp"

namespace telvar::desktop {

std::vector<std::string> deep_link_schemes(const nlohmann::json& facility_settings) {
    std::vector<std::string> schemes;
    // Each level's type is checked before it is entered, so malformed settings end in an empty
    // list instead of an exception.
    if (!facility_settings.is_object()) return schemes;
    const auto desktop = facility_settings.find("desktop");
    if (desktop == facility_settings.end() || !desktop->is_object()) return schemes;
    const auto list = desktop->find("schemes");
    if (list == desktop->end() || !list->is_array()) return schemes;
    for (const nlohmann::json& entry : *list) {
        if (entry.is_string()) schemes.push_back(entry.get<std::string>());
    }
    return schemes;
}

std::optional<std::string> intake_start_link(const std::vector<std::string>& argv,
                                             const std::vector<std::string>& schemes) {
    // Exactly one argument after the program path; a further one, even one
    // that is not text, means no link was given.
    if (argv.size() != 2) return std::nullopt;
    const std::string& arg = argv[1];
    if (g_utf8_validate(arg.data(), static_cast<gssize>(arg.size()), nullptr) == FALSE) {
        return std::nullopt;
    }
    auto url = net::Url::parse(arg);
    if (!url.ok()) return std::nullopt;
    const std::string& scheme = url.value().scheme();
    // The parser has lower-cased the scheme, so "APP:x" matches the entry "app", while an entry
    // written "App" matches nothing.
    if (std::find(schemes.begin(), schemes.end(), scheme) == schemes.end()) return std::nullopt;
    return url.value().href();
}

void DeepLinkState::set_single(std::string url) {
    std::lock_guard lock(mutex_);
    links_ = std::vector<std::string>{std::move(url)};
}

nlohmann::json DeepLinkState::current() const {
    std::lock_guard lock(mutex_);
    // nullptr becomes JSON null, which a reader can tell from an empty array.
    if (!links_) return nullptr;
    return nlohmann::json(*links_);
}

std::string announcement_payload(const std::string& url) {
    return nlohmann::json::array({url}).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The text is encoded a second time: ["app:x"] becomes "[\"app:x\"]".
std::string page_event_payload(std::string_view announcement) {
    // Whoever announces may send any bytes; invalid UTF-8 becomes U+FFFD
    // rather than an exception.
    return nlohmann::json(std::string(announcement))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace telvar::desktop
