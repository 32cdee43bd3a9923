#include "app/spell_checking.hpp"

#include <webkit2/webkit2.h>

#include <future>
#include <memory>
#include <vector>

#include "app/main_window.hpp"
#include "desktop/spelling.hpp"
#include "shell/app.hpp"

namespace telvar::app {

shell::Facility spell_checking_facility() {
    shell::Facility f("spell-checking");
    // Asking enchant loads every one of its providers: that runs on a
    // thread of its own from the facilities' start on, beside GTK's and the
    // main window's making, and the window takes the answer.
    auto languages = std::make_shared<std::shared_future<std::vector<std::string>>>();
    f.init = [languages](shell::AppHandle&, const nlohmann::json&) -> Status<> {
        *languages = std::async(std::launch::async, desktop::installed_spelling_languages).share();
        return Ok{};
    };
    f.on_window_created = [languages](shell::AppHandle&, shell::Window& window) {
        if (window.label() != kMainWindowLabel || !languages->valid()) return;
        WebKitWebView* view = window.web_view();
        if (view == nullptr) return;
        const auto& chosen = languages->get();
        if (chosen.empty()) return;
        std::vector<const gchar*> list;
        for (const auto& language : chosen) list.push_back(language.c_str());
        list.push_back(nullptr);
        WebKitWebContext* context = webkit_web_view_get_context(view);
        webkit_web_context_set_spell_checking_languages(context, list.data());
        webkit_web_context_set_spell_checking_enabled(context, TRUE);
    };
    return f;
}

}  // namespace telvar::app
