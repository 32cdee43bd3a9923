#include "app/spell_checking.hpp"

#include <webkit2/webkit2.h>

#include <vector>

#include "app/main_window.hpp"
#include "desktop/spelling.hpp"
#include "shell/app.hpp"
#include "shell/main_thread.hpp"

namespace telvar::app {

shell::Facility spell_checking_facility() {
    shell::Facility f("spell-checking");
    f.on_window_created = [](shell::AppHandle& app, shell::Window& window) {
        if (window.label() != kMainWindowLabel) return;
        // Asking enchant loads every one of its providers: on the task pool,
        // so the window and its first page do not wait for it.
        app.spawn([window] {
            auto languages = desktop::installed_spelling_languages();
            if (languages.empty()) return;
            shell::post_to_gui([window, languages = std::move(languages)] {
                WebKitWebView* view = window.web_view();
                if (view == nullptr) return;
                std::vector<const gchar*> list;
                for (const auto& language : languages) list.push_back(language.c_str());
                list.push_back(nullptr);
                WebKitWebContext* context = webkit_web_view_get_context(view);
                webkit_web_context_set_spell_checking_languages(context, list.data());
                webkit_web_context_set_spell_checking_enabled(context, TRUE);
            });
        });
    };
    return f;
}

}  // namespace telvar::app
