#include "app/spell_checking.hpp"

#include <webkit2/webkit2.h>

#include <vector>

#include "app/main_window.hpp"
#include "desktop/spelling.hpp"
#include "shell/app.hpp"
#include "shell/main_thread.hpp"

namespace telvar::app {
namespace {

void turn_on(const shell::AppHandle& app, const std::vector<std::string>& languages) {
    auto main = app.get_window(kMainWindowLabel);
    WebKitWebView* view = main ? main->web_view() : nullptr;
    if (view == nullptr || languages.empty()) return;
    std::vector<const gchar*> list;
    for (const auto& language : languages) list.push_back(language.c_str());
    list.push_back(nullptr);
    WebKitWebContext* context = webkit_web_view_get_context(view);
    webkit_web_context_set_spell_checking_languages(context, list.data());
    webkit_web_context_set_spell_checking_enabled(context, TRUE);
}

}  // namespace

shell::Facility spell_checking_facility() {
    shell::Facility f("spell-checking");
    // None of it is needed before the first page is on the screen, when
    // nobody has typed yet, and all of it held the first load back (by
    // some 20 ms): asking enchant loads every one of its providers (on a
    // task here, off the GUI thread), and WebKit loads the dictionaries on
    // the GUI thread when it is given the languages (7 MiB for one
    // hunspell dictionary).
    f.on_window_created = [](shell::AppHandle& app, shell::Window& window) {
        if (window.label() != kMainWindowLabel) return;
        after_first_frame(app, [app] {
            app.spawn([app] {
                auto languages = desktop::installed_spelling_languages();
                shell::post_to_gui([app, languages = std::move(languages)] { turn_on(app, languages); });
            });
        });
    };
    return f;
}

}  // namespace telvar::app
