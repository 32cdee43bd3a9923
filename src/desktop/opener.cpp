#include "desktop/opener.hpp"

#include "desktop/launcher.hpp"

namespace telvar::desktop {
namespace {

// Whether one scope entry admits the request.
bool entry_matches(const bridge::ScopeEntry& entry, std::string_view url, const std::optional<std::string>& with) {
    if (!entry.url || !entry.url->matches(url)) return false;
    // The url member exists, so the value is an object.
    const auto& members = entry.value.get_ref<const nlohmann::json::object_t&>();
    const auto it = members.find("app");
    const nlohmann::json* app = it == members.end() ? nullptr : &it->second;
    if (app == nullptr || app->is_null() || (app->is_boolean() && !app->get<bool>())) return !with;
    if (app->is_boolean()) return true;  // any program
    if (app->is_string()) return with && *with == app->get_ref<const std::string&>();
    return false;
}

}  // namespace

bool is_external_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

std::string OpenerError::message() const {
    switch (kind) {
        case Kind::UrlNotAllowed: return "Not allowed to open url " + subject + (with ? " with " + *with : "");
        case Kind::Launch:
        case Kind::Path:
        case Kind::Reveal: return subject;
    }
    return subject;
}

bool url_allowed(const std::vector<const bridge::Scope*>& scopes, std::string_view url,
                 const std::optional<std::string>& with) {
    bool allowed = false;
    for (const bridge::Scope* scope : scopes) {
        if (scope == nullptr) continue;
        for (const auto& entry : scope->deny)
            if (entry_matches(entry, url, with)) return false;
        for (const auto& entry : scope->allow)
            if (entry_matches(entry, url, with)) allowed = true;
    }
    return allowed;
}

Status<OpenerError> open_url(const std::vector<const bridge::Scope*>& scopes, const std::string& url,
                             const std::optional<std::string>& with) {
    if (!url_allowed(scopes, url, with)) return Failure{OpenerError{OpenerError::Kind::UrlNotAllowed, url, with}};
    auto started = with ? start_detached({*with, url}) : start_first(launcher_commands(url, running_on_wsl()));
    if (!started) return Failure{OpenerError{OpenerError::Kind::Launch, started.error(), std::nullopt}};
    return Ok{};
}

}  // namespace telvar::desktop
