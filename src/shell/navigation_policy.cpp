// Navigations to addresses a web view cannot show. WebKit answers a link or
// a location change to `mailto:`, `tel:` or `zoommtg:` with an error page
// in place of the chat, and reloading that page only asks for the same
// address again. Here such navigations are never followed: mail and
// telephone addresses of the service's own pages go to the desktop's
// handlers (the facilities' new-window handlers take them, as they take
// links to new windows), every other such address is dropped with one line
// on the page's console. Should an error page be shown all the same,
// reloading it brings back the service's address.
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "bridge/gate.hpp"
#include "net/url.hpp"
#include "shell/internal.hpp"

namespace telvar::shell {
namespace {

struct Navigations {
    std::weak_ptr<Core> core;
    std::string window_label;
    bool error_page = false;  // the main frame shows WebKit's error page
    bool error_page_loading = false;  // its own load (WebKit's alternate page) is next
    std::string failed;       // for the address that failed
};

// The schemes whose documents a web view shows itself.
bool shown_in_view(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "about" || scheme == "data" || scheme == "blob" ||
           scheme == "javascript";
}

bool handed_to_desktop(std::string_view scheme) { return scheme == "mailto" || scheme == "tel"; }

std::string js_string(const std::string& text) { return nlohmann::json(text).dump(); }

// One line on the console of the page in the main frame, where its
// developers look.
void tell_console(WebKitWebView* view, const std::string& line) {
    const std::string script = "console.warn(" + js_string(line) + ")";
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* navigations = static_cast<Navigations*>(data);
    auto core = navigations->core.lock();
    if (!core) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (uri == nullptr) return FALSE;
    const bool reload = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_RELOAD;
    if (navigations->error_page && (reload || navigations->failed == uri)) {
        // Reloading the error page brings the service back, not the
        // address that failed.
        navigations->error_page = false;
        navigations->error_page_loading = false;
        webkit_policy_decision_ignore(decision);
        webkit_web_view_load_uri(view, core->ctx.frontend_url.href().c_str());
        return TRUE;
    }
    auto url = net::Url::parse(uri);
    if (!url || shown_in_view(url->scheme())) return FALSE;
    webkit_policy_decision_ignore(decision);

    // The calling frame is not known here; the document in the main frame
    // is, and a user's click (or a page's script acting on one) carries a
    // gesture. Without both nothing leaves the program.
    const gchar* page = webkit_web_view_get_uri(view);
    const bool own_page =
        page != nullptr && core->origins->classify(page) == bridge::PageOrigin::Own;
    if (handed_to_desktop(url->scheme()) && own_page && webkit_navigation_action_is_user_gesture(action)) {
        AppHandle app = core->handle();
        Window window(core, navigations->window_label);
        for (auto& f : core->facilities)
            if (f.on_new_window_request) f.on_new_window_request(app, window, url->href());
        return TRUE;
    }
    tell_console(view, "TELVAR did not follow a link to " + url->scheme() + ": the program cannot show such addresses");
    return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* navigations = static_cast<Navigations*>(data);
    if (event != WEBKIT_LOAD_STARTED) return;
    // The error page is loaded like a document after the failure; any
    // later load replaces it.
    if (std::exchange(navigations->error_page_loading, false)) return;
    navigations->error_page = false;
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    // A cancelled load (a policy decision, a new navigation) shows nothing.
    if (!g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) &&
        !g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
        auto* navigations = static_cast<Navigations*>(data);
        navigations->error_page = true;
        navigations->error_page_loading = true;
        navigations->failed = uri != nullptr ? uri : "";
    }
    return FALSE;  // WebKit shows its error page
}

}  // namespace

void connect_navigation_policy(Core& core, WebKitWebView* view, const std::string& window_label) {
    // One record shared by the three handlers, freed with the view.
    auto* navigations = new Navigations{core.weak_from_this(), window_label, false, false, {}};
    g_object_set_data_full(G_OBJECT(view), "telvar-navigations", navigations,
                           [](gpointer data) { delete static_cast<Navigations*>(data); });
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), navigations);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), navigations);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), navigations);
}

}  // namespace telvar::shell
