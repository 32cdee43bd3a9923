/*
 * Picks spell-checking languages from an ordered list of locale names. The choice is made through
 * a has_dictionary callback, so it needs no enchant itself. installed_spelling_languages feeds it
 * GLib's names and a callback that asks one broker, which lives until the choice is done.
 */
#include "desktop/spelling.hpp"

#include <enchant.h>
#include <glib.h>

#include <algorithm>
#include <memory>

namespace telvar::desktop {
namespace {

// Without an underscore, find gives npos and substr keeps the whole tag: "de_AT" and "de" both
// give "de".
std::string base_language(const std::string& tag) { return tag.substr(0, tag.find('_')); }

struct BrokerFree {
    void operator()(EnchantBroker* broker) const {
        if (broker) enchant_broker_free(broker);
    }
};

}  // namespace

std::vector<std::string> spelling_languages(const std::vector<std::string>& locale_names,
                                            const std::function<bool(const std::string&)>& has_dictionary) {
    std::vector<std::string> chosen;
    // Holds refused names too, so a repeated name is not looked up twice.
    std::vector<std::string> tried;
    for (const auto& name : locale_names) {
        if (name.empty() || name == "C" || name == "POSIX") continue;
        if (name.find_first_of(".@") != std::string::npos) continue;
        if (std::find(tried.begin(), tried.end(), name) != tried.end()) continue;
        tried.push_back(name);
        const std::string base = base_language(name);
        const bool language_covered = std::any_of(chosen.begin(), chosen.end(), [&](const std::string& c) {
            return base_language(c) == base;
        });
        // Only chosen tags cover a language: if "de_AT" has no dictionary, "de" is still asked; if
        // it has one, a later "de_DE" is skipped too.
        if (language_covered) continue;
        if (has_dictionary(name)) chosen.push_back(name);
    }
    return chosen;
}

bool enchant_has_dictionary(const std::string& tag) {
    std::unique_ptr<EnchantBroker, BrokerFree> broker(enchant_broker_init());
    return broker && enchant_broker_dict_exists(broker.get(), tag.c_str()) != 0;
}

std::vector<std::string> installed_spelling_languages() {
    std::vector<std::string> names;
    for (const gchar* const* n = g_get_language_names(); n && *n; ++n) names.emplace_back(*n);
    // One broker for all the questions: starting one loads every provider.
    std::unique_ptr<EnchantBroker, BrokerFree> broker(enchant_broker_init());
    if (!broker) return {};
    return spelling_languages(names, [&broker](const std::string& tag) {
        return enchant_broker_dict_exists(broker.get(), tag.c_str()) != 0;
    });
}

}  // namespace telvar::desktop
