// The unread count the desktop's docks and task bars show on the program's
// launcher: read from the page title, published with the launcher-entry
// signal (com.canonical.Unity.LauncherEntry) on the session bus.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace telvar::desktop {

// The count of a title in the usual form "(N) rest": an opening
// parenthesis first (after blanks), one to nine digits, optionally a "+"
// ("(99+)" is 99), a closing parenthesis, then the end or a blank. Any
// other title carries no count; "(0) ..." is a count of 0.
std::optional<std::uint64_t> unread_count_from_title(std::string_view title);

// Where docks look for the signal of `app_uri`:
// /com/canonical/unity/launcherentry/<decimal hash of the uri>.
std::string launcher_entry_path(std::string_view app_uri);

// Emits Update(app_uri, {"count": x, "count-visible": b}); no count hides
// the badge (count 0, count-visible false). Fails with GDBus's text.
Status<> emit_launcher_entry_update(GDBusConnection* connection, const std::string& app_uri,
                                    std::optional<std::uint64_t> count);

}  // namespace telvar::desktop
