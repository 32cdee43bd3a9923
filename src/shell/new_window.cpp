// New-window requests of a web view. WebKit asks in two ways: window.open()
// raises "create", and a link that targets a new window arrives first as a
// NEW_WINDOW_ACTION policy decision. Both are refused here and the address
// is offered to the facilities' handlers, so a page never opens a second
// window inside the program; only requests of the service's own documents
// are offered.
#include <memory>
#include <string>

#include "bridge/gate.hpp"
#include "shell/internal.hpp"

namespace telvar::shell {
namespace {

struct Requests {
    std::weak_ptr<Core> core;
    std::string window_label;
};

// Whether the document that asked is one of the service's own. WebKit
// names no frame for the request, but it sends the asking document's
// address (or, across origins, its origin) as the request's Referer; a
// sub-frame of another origin has its own origin there, and a request
// without one is not known to be ours.
bool from_own_document(const Core& core, WebKitURIRequest* request) {
    SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
    const char* referrer = headers ? soup_message_headers_get_one(headers, "Referer") : nullptr;
    return referrer != nullptr && core.origins->classify(referrer) == bridge::PageOrigin::Own;
}

void offer(const Requests& requests, WebKitNavigationAction* action) {
    auto core = requests.core.lock();
    if (!core || action == nullptr) return;
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (uri == nullptr || *uri == '\0') return;
    if (!from_own_document(*core, request)) return;
    const std::string url = uri;
    AppHandle app = core->handle();
    Window window(core, requests.window_label);
    for (auto& f : core->facilities)
        if (f.on_new_window_request) f.on_new_window_request(app, window, url);
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    offer(*static_cast<Requests*>(data), action);
    return nullptr;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;  // WebKit's own handling
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    offer(*static_cast<Requests*>(data), webkit_navigation_policy_decision_get_navigation_action(navigation));
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void free_requests(gpointer data, GClosure*) { delete static_cast<Requests*>(data); }

}  // namespace

void connect_new_window_requests(Core& core, WebKitWebView* view, const std::string& window_label) {
    // One record per signal, each freed with its own closure.
    g_signal_connect_data(view, "create", G_CALLBACK(on_create), new Requests{core.weak_from_this(), window_label},
                          free_requests, G_CONNECT_DEFAULT);
    g_signal_connect_data(view, "decide-policy", G_CALLBACK(on_decide_policy),
                          new Requests{core.weak_from_this(), window_label}, free_requests, G_CONNECT_DEFAULT);
}

}  // namespace telvar::shell
