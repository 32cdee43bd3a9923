// Which spell-checking languages the user's locale asks for and the system
// has a dictionary for (enchant-2, which WebKit itself checks with).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace telvar::desktop {

// From the locale's language names, most wanted first (g_get_language_names:
// "de_AT.UTF-8", "de_AT", "de.UTF-8", "de", "C"): the plain tags, without
// encoding or modifier, without "C" and "POSIX", each once, for which
// `has_dictionary` holds. A language whose regional tag has a dictionary
// does not also get its bare tag ("de_AT" keeps "de" out), so each language
// is checked once.
std::vector<std::string> spelling_languages(const std::vector<std::string>& locale_names,
                                            const std::function<bool(const std::string&)>& has_dictionary);

// Whether enchant-2 has a dictionary for `tag` (any of its providers).
bool enchant_has_dictionary(const std::string& tag);

// spelling_languages of this process's locale, checked with enchant-2.
std::vector<std::string> installed_spelling_languages();

}  // namespace telvar::desktop
