/*
 * Decides whether an address may leave the program and starts what opens it. open_url turns the
 * given text into a serialised address, holds that against the scopes' deny and allow entries,
 * then launches it. The first step that fails ends the call with an OpenerError, whose message()
 * builds the text to show. No state is kept between calls.
 */
#include "desktop/opener.hpp"

#include <glib.h>

#include <algorithm>

#include "desktop/launcher.hpp"
#include "net/url.hpp"

namespace telvar::desktop {
namespace {

// Whether one scope entry admits the request.
bool entry_matches(const bridge::ScopeEntry& entry, std::string_view url, const std::optional<std::string>& with) {
    // An entry without a url pattern matches nothing. This test must come first, since get_ref
    // below throws on a value that is not an object.
    if (!entry.url || !entry.url->matches(url)) return false;
    // The url member exists, so the value is an object.
    const auto& members = entry.value.get_ref<const nlohmann::json::object_t&>();
    const auto it = members.find("app");
    const nlohmann::json* app = it == members.end() ? nullptr : &it->second;
    if (app == nullptr || app->is_null() || (app->is_boolean() && !app->get<bool>())) return !with;
    if (app->is_boolean()) return true;  // any program
    // An entry naming "viewer" matches a request with "viewer", but not one that names no program.
    if (app->is_string()) return with && *with == app->get_ref<const std::string&>();
    return false;
}

// RFC 6068, section 2: hfields after "?", separated by "&", each a
// percent-encoded name, "=" and a value; names compare without case.
bool names_an_attachment(std::string_view query) {
    std::size_t start = 0;
    // In "a=1&attach=x", 12 characters long, the fields start at 0 and 4; the last one ends at 12,
    // so start would become 13 and end the loop.
    while (start <= query.size()) {
        const std::size_t end = std::min(query.find('&', start), query.size());
        const std::string_view field = query.substr(start, end - start);
        const std::string encoded(field.substr(0, std::min(field.find('='), field.size())));
        // Decoding follows the split, so an escaped "&" or "=" stays inside the name, while
        // "%61ttach" becomes "attach". Null means a malformed escape or "%00"; the raw text is
        // compared then.
        char* decoded = g_uri_unescape_string(encoded.c_str(), nullptr);
        std::string name = decoded ? decoded : encoded;
        g_free(decoded);
        for (char& c : name) c = g_ascii_tolower(c);
        // Trailing white space is dropped by some mail programs.
        while (!name.empty() && g_ascii_isspace(name.back())) name.pop_back();
        if (name == "attach" || name == "attachment") return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

Result<std::string, OpenerError> launchable_url(std::string_view url) {
    const std::string text(url);
    // The unsigned parameter matters: as signed chars, UTF-8 bytes from 0x80 up would be negative
    // and count as control characters.
    if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; }))
        return Failure{OpenerError{OpenerError::Kind::ControlCharacter, text, std::nullopt}};
    auto parsed = net::Url::parse(url);
    if (!parsed) return Failure{OpenerError{OpenerError::Kind::InvalidUrl, text + ": " + parsed.error(), std::nullopt}};
    if (parsed->scheme() == "mailto") {
        const std::string search = parsed->search();
        // The search text begins with "?", which substr(1) skips; on an empty string that call
        // would throw.
        if (!search.empty() && names_an_attachment(std::string_view(search).substr(1)))
            return Failure{OpenerError{OpenerError::Kind::MailAttachment, text, std::nullopt}};
    }
    return parsed->href();
}

// The comparison is exact: "HTTPS" or "https:" gives false.
bool is_external_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

std::string OpenerError::message() const {
    switch (kind) {
        case Kind::UrlNotAllowed: return "Not allowed to open url " + subject + (with ? " with " + *with : "");
        case Kind::InvalidUrl: return "Not allowed to open url " + subject;
        case Kind::ControlCharacter: return "Not allowed to open url: it holds control characters";
        case Kind::MailAttachment:
            return "Not allowed to open url " + subject + ": mail addresses with attachments are not opened";
        case Kind::PathUnreachable: return "the item does not exist or cannot be accessed";
        case Kind::Launch:
        case Kind::Path:
        case Kind::Reveal: return subject;
    }
    return subject;
}

bool url_allowed(const std::vector<const bridge::Scope*>& scopes, std::string_view url,
                 const std::optional<std::string>& with) {
    // A deny match returns at once, while an allow match is just noted, because a later entry or
    // scope may still deny. With no scopes the answer is false.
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
    auto launchable = launchable_url(url);
    if (!launchable) return Failure{std::move(launchable).error()};
    const std::string& address = launchable.value();
    // The scopes judge the serialised address, but the error carries the text as it was passed in.
    if (!url_allowed(scopes, address, with))
        return Failure{OpenerError{OpenerError::Kind::UrlNotAllowed, url, with}};
    auto started =
        with ? start_detached({*with, address}) : start_first(launcher_commands(address, running_on_wsl()));
    if (!started) return Failure{OpenerError{OpenerError::Kind::Launch, started.error(), std::nullopt}};
    return Ok{};
}

}  // namespace telvar::desktop
