#include "app/spell_checking.hpp"

#include <webkit2/webkit2.h>

#include <vector>

#include "app/main_window.hpp"
#include "desktop/spelling.hpp"
#include "shell/app.hpp"

namespace telvar::app {

shell::Facility spell_checking_facility() {
    shell::Facility f("spell-checking");
    f.on_window_created = [](shell::AppHandle&, shell::Window& window) {
        if (window.label() != kMainWindowLabel) return;
        WebKitWebView* view = window.web_view();
        if (view == nullptr) return;
        const auto languages = desktop::installed_spelling_languages();
        if (languages.empty()) return;
        std::vector<const gchar*> list;
        for (const auto& language : languages) list.push_back(language.c_str());
        list.push_back(nullptr);
        WebKitWebContext* context = webkit_web_view_get_context(view);
        webkit_web_context_set_spell_checking_languages(context, list.data());
        webkit_web_context_set_spell_checking_enabled(context, TRUE);
    };
    return f;
}

}  // namespace telvar::app
