// Handing outside addresses and files to the desktop: the URL scope that
// decides which addresses may leave the program, opening an address with the
// desktop's launchers, and showing files in the file manager.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "bridge/permission_set.hpp"

namespace telvar::desktop {

inline constexpr std::string_view kOpenerFacility = "opener";

// The schemes the link script and the new-window requests hand over.
bool is_external_scheme(std::string_view scheme);  // "http", "https", "mailto", "tel"

// The opener's errors; message() is the text the page receives.
struct OpenerError {
    enum class Kind {
        UrlNotAllowed,  // no allow entry matched, or a deny entry did
        InvalidUrl,     // not a URL after the URL Standard: the address and the parser's text
        ControlCharacter,  // a control character anywhere in the text
        MailAttachment,    // a mailto: address that names a file to attach
        Launch,         // no launcher could be started: the system's text
        Path,           // a path to reveal that is no path (a NUL character in it)
        PathUnreachable,  // a path to reveal that is missing or not accessible: one text for both
        Reveal,         // neither the file manager nor the portal answered
    };
    Kind kind;
    std::string subject;                // the address, or the system's text
    std::optional<std::string> with;    // UrlNotAllowed: the program asked for
    std::string message() const;
};

// Whether `url` may be opened, with `with` naming the program asked for
// (nullopt: the desktop's default handler). Allowed when no deny entry
// matches and an allow entry does. An entry is an object whose "url" glob
// matches the whole text and whose "app" member is absent or false (no
// program: matches only without `with`), true (any program), or the text
// of exactly the program in `with`.
bool url_allowed(const std::vector<const bridge::Scope*>& scopes, std::string_view url,
                 const std::optional<std::string>& with);

// The text handed to a launcher: `url` parsed after the WHATWG URL Standard
// and serialised again, so that every launcher reads the address the scope
// was checked against. Refused: text with a control character (the parser
// would drop tabs and line feeds silently, a launcher might not), and
// mailto: addresses with an `attach` or `attachment` field (RFC 6068 has
// none; several mail programs attach the file it names).
Result<std::string, OpenerError> launchable_url(std::string_view url);

// Serialises the address (launchable_url), checks the scopes on the
// serialisation, then starts the first launcher of the list (or `with` with
// the address as its only argument). Blocks until the program has been
// executed; never waits for it to finish.
Status<OpenerError> open_url(const std::vector<const bridge::Scope*>& scopes, const std::string& url,
                             const std::optional<std::string>& with);

// Canonicalises each path (every one must exist) and asks the file manager
// to show them: org.freedesktop.FileManager1.ShowItems on the session bus,
// or, when that fails, the desktop portal's OpenURI.OpenDirectory for each.
Status<OpenerError> reveal_items(const std::vector<std::string>& paths);

}  // namespace telvar::desktop
