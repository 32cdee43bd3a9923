/*
 * Replaces a failed main-frame load with a built-in page and keeps trying until the service loads.
 * WebKit's signals drive one state record per main view: a failure is classified, worded and
 * rendered, and a timer is set for the next try. The start of each load resets the per-load flags,
 * and a clean finish clears the failure count and the timer. The network monitor can cut the wait
 * short. Load order matters, because the page shown here is itself a load and must not be taken
 * for the service's answer.
 */
#include "app/load_failure.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "app/main_window.hpp"
#include "bridge/gate.hpp"
#include "embedded_scripts.hpp"
#include "shell/app.hpp"
#include "shell/gobject_ptr.hpp"

namespace telvar::app {
namespace {

constexpr unsigned kLongestDelay = 60;

// Only `text` is lowered, so `part` must be given in lower case. The lambda takes unsigned char
// because std::tolower is undefined for negative values.
bool contains(std::string_view text, std::string_view part) {
    auto lower = [](unsigned char c) { return static_cast<char>(std::tolower(c)); };
    std::string haystack(text);
    std::transform(haystack.begin(), haystack.end(), haystack.begin(), lower);
    return haystack.find(part) != std::string::npos;
}

// Makes text fit for element content and for quoted attributes. The temporary owner frees GLib's
// string only after the returned std::string has been built from it.
std::string escape(std::string_view text) {
    return shell::GCharPtr(g_markup_escape_text(text.data(), static_cast<gssize>(text.size()))).get();
}

// The product's icon as a PNG data: URI, made once.
std::string icon_uri(std::span<const std::uint8_t> rgba) {
    constexpr int kSide = 32;
    // Exactly 32 x 32 pixels of four bytes, 4096 in all, are accepted. Any other size gives an
    // empty string, and the page then leaves the image out.
    if (rgba.size() != std::size_t{kSide} * kSide * 4) return {};
    // The pixbuf borrows the bytes without copying them, so `rgba` has to stay alive until the PNG
    // is written below.
    shell::GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, kSide,
                                                                 kSide, kSide * 4, nullptr, nullptr));
    gchar* png = nullptr;
    gsize size = 0;
    if (!pixbuf || !gdk_pixbuf_save_to_buffer(pixbuf.get(), &png, &size, "png", nullptr, nullptr)) return {};
    shell::GCharPtr owned(png);
    shell::GCharPtr base64(g_base64_encode(reinterpret_cast<const guchar*>(png), size));
    return std::string("data:image/png;base64,") + base64.get();
}

// One per main web view, on the GUI thread.
struct Site {
    // Weak, so that a view still around does not keep the core alive; show_failure gives up when
    // it is gone.
    std::weak_ptr<shell::Core> core;
    WebKitWebView* view = nullptr;  // the view owns the site
    std::string home;                // the service's address
    std::string icon;
    unsigned failures = 0;           // in a row
    // 0 when no try is pending. on_network_changed also reads it to learn whether the failure page
    // is waiting.
    guint timer = 0;
    gulong network_handler = 0;
    std::string retry_uri;           // what the next try loads
    bool error_page_next = false;    // the next load to start is our page
    bool current_is_error_page = false;
    // Set for ignored failures too, so that the finish event which follows them does not count as
    // an answer from the service.
    bool current_failed = false;
    bool current_shown = false;       // this load's failure page is on its way

    // The timer source and the network monitor do not belong to the view. Left connected, they
    // would call back with a pointer to a deleted site.
    ~Site() {
        if (timer != 0) g_source_remove(timer);
        if (network_handler != 0) g_signal_handler_disconnect(g_network_monitor_get_default(), network_handler);
    }
};

// Drops a pending timer first, so that a try started by the network's return is not followed by a
// second one from the timer. It leaves error_page_next alone, so the load counts as one of the
// service.
void try_again(Site& site) {
    if (site.timer != 0) g_source_remove(site.timer);
    site.timer = 0;
    webkit_web_view_load_uri(site.view, site.retry_uri.c_str());
}

// Picks the address to retry, sets the timer and then loads the page in place of the failed one.
// Callers set current_shown first, so this runs once per load and the count rises by one.
void show_failure(Site& site, const char* failing_uri, LoadFailureKind kind, std::string_view detail) {
    auto core = site.core.lock();
    if (!core) return;
    shell::AppHandle app(core);
    const std::string& product = app.context().product_name;
    // A page of the service tries its own address again; anything else
    // goes back to the service.
    site.retry_uri = failing_uri != nullptr &&
                             bridge::classify_origin(app.context().frontend_url, failing_uri) == bridge::PageOrigin::Own
                         ? failing_uri
                         : site.home;
    // The delay uses the count before this failure is added: the first failure in a row waits 1 s,
    // the second 2 s, the third 4 s.
    const unsigned delay = retry_delay_seconds(site.failures++);
    if (site.timer != 0) g_source_remove(site.timer);
    // The source holds a bare pointer to the site, which stays valid because the site's destructor
    // removes the source.
    site.timer = g_timeout_add_seconds(
        delay,
        [](gpointer data) -> gboolean {
            auto* s = static_cast<Site*>(data);
            // Cleared before try_again, which would otherwise remove the very source that is
            // running; the return value ends it.
            s->timer = 0;
            try_again(*s);
            return G_SOURCE_REMOVE;
        },
        &site);
    auto script = scripts::embedded("load-failure.js");
    // Without the embedded script the page is still shown, and the timer here still makes the next
    // try.
    const std::string page = load_failure_page(product, site.icon, load_failure_text(kind, product), detail, delay,
                                               script ? script.value() : std::string_view{});
    // Must be set before the load below, whose start event consumes it. Otherwise the finish of
    // our own page would pass for the service's answer, clearing the count and cancelling the
    // timer just set.
    site.error_page_next = true;
    // Shown in the failed address's place: a reload (the Retry button, the
    // offline notice) tries that address again.
    webkit_web_view_load_alternate_html(site.view, page.c_str(), site.retry_uri.c_str(), nullptr);
}

bool ignored_failure(GError* error) {
    // Not failures of the service: a load replaced by another, a download
    // that took the response over.
    return g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
           g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
           g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
           g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD) ||
           g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_DESTINATION);
}

// Returning TRUE ends the signal's handling, so WebKit does not put its own error page in place of
// ours; FALSE leaves the matter to WebKit.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer data) {
    auto* site = static_cast<Site*>(data);
    site->current_failed = true;
    // A certificate failure ends the load with a second report: its page
    // is already shown.
    if (site->current_shown) return TRUE;
    // A failure of our own page does not bring up another one, which could go on without end.
    if (site->current_is_error_page || ignored_failure(error)) return FALSE;
    const bool online = g_network_monitor_get_network_available(g_network_monitor_get_default()) != FALSE;
    site->current_shown = true;
    // The certificate flag is false because on_tls_failed reports those failures; the error text
    // can still lead to Certificate.
    show_failure(*site, failing_uri, classify_load_failure(online, false, error->message), error->message);
    return TRUE;
}

// Marks the load as shown before building the page, so the on_load_failed call that follows for
// the same load stops early and neither raises the count nor restarts the timer.
gboolean on_tls_failed(WebKitWebView*, gchar* failing_uri, GTlsCertificate*, GTlsCertificateFlags, gpointer data) {
    auto* site = static_cast<Site*>(data);
    site->current_failed = true;
    if (site->current_shown) return TRUE;
    site->current_shown = true;
    show_failure(*site, failing_uri, LoadFailureKind::Certificate, "");
    return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* site = static_cast<Site*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
        // Moves the mark from the coming load to the current one and clears it, so that the load
        // after our page is treated as the service's again.
        site->current_is_error_page = std::exchange(site->error_page_next, false);
        site->current_failed = false;
        site->current_shown = false;
    } else if (event == WEBKIT_LOAD_FINISHED && !site->current_is_error_page && !site->current_failed) {
        // The service answered: the next failure starts the count anew.
        site->failures = 0;
        // A load begun by other means, such as a reload, may succeed while a try is still pending;
        // that try would load the page a second time.
        if (site->timer != 0) g_source_remove(site->timer);
        site->timer = 0;
    }
}

void on_network_changed(GNetworkMonitor*, gboolean available, gpointer data) {
    auto* site = static_cast<Site*>(data);
    // Only while our page waits for its next try.
    if (!available || site->timer == 0) return;
    // If this try fails as well, the delays begin again at 1 s instead of going on from the old
    // count.
    site->failures = 0;
    try_again(*site);
}

}  // namespace

// The first match wins, so the order decides. Without a network each failure but a flagged
// certificate error is Offline, whatever the text says. "TLS handshake timed out" becomes
// TimedOut, because the timeout test comes before the one for "tls".
LoadFailureKind classify_load_failure(bool network_available, bool certificate_error, std::string_view message) {
    if (certificate_error) return LoadFailureKind::Certificate;
    if (!network_available || contains(message, "network is unreachable")) return LoadFailureKind::Offline;
    if (contains(message, "resolv") || contains(message, "name or service not known") ||
        contains(message, "not known") || contains(message, "no address"))
        return LoadFailureKind::NameNotFound;
    if (contains(message, "refused")) return LoadFailureKind::Refused;
    if (contains(message, "timed out") || contains(message, "timeout")) return LoadFailureKind::TimedOut;
    if (contains(message, "tls") || contains(message, "certificate")) return LoadFailureKind::Certificate;
    return LoadFailureKind::Other;
}

LoadFailureText load_failure_text(LoadFailureKind kind, std::string_view product_name) {
    const std::string product(product_name);
    switch (kind) {
        case LoadFailureKind::Offline:
            return {"No network connection",
                    "This computer is not connected to a network. " + product +
                        " connects again as soon as the network is back."};
        case LoadFailureKind::NameNotFound:
            return {"The service cannot be found",
                    "The address of the " + product + " service could not be looked up. Check the connection."};
        case LoadFailureKind::Refused:
            return {"The service is not answering",
                    "The " + product + " service refused the connection. It may be down for a moment."};
        case LoadFailureKind::TimedOut:
            return {"The service is not answering", "The " + product + " service did not answer in time."};
        case LoadFailureKind::Certificate:
            return {"The connection is not secure",
                    "The " + product +
                        " service's certificate could not be verified, so no connection was made. A network "
                        "in between may be intercepting the connection."};
        // Shares the general text after the switch, which also serves a value outside the
        // enumerators.
        case LoadFailureKind::Other:
            break;
    }
    return {"The service cannot be reached", "The " + product + " service could not be loaded."};
}

unsigned retry_delay_seconds(unsigned failures) {
    // Counts 0 to 5 give 1 to 32 s. Stopping at 6 also keeps the shift below the width of
    // unsigned, however long the row of failures grows.
    if (failures >= 6) return kLongestDelay;  // 64 and beyond
    return std::min(kLongestDelay, 1u << failures);
}

// Builds the page as one string with styles, icon and script inline, so it needs nothing from the
// network. All text passed in goes through escape, except the script, which has its own treatment
// below.
std::string load_failure_page(std::string_view product_name, std::string_view icon, const LoadFailureText& text,
                              std::string_view detail, unsigned retry_seconds, std::string_view script) {
    std::string page =
        "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width\"><title>" +
        escape(product_name) +
        "</title><style>"
        "html{color-scheme:light dark}"
        "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
        "font-family:system-ui,sans-serif;background:#f5f6f8;color:#1f2328}"
        "@media (prefers-color-scheme:dark){body{background:#0d1117;color:#e6edf3}}"
        "main{max-width:28rem;padding:2rem;text-align:center}"
        "img{width:64px;height:64px;image-rendering:auto}"
        ".product{font-size:.9rem;letter-spacing:.08em;opacity:.7;margin:.5rem 0 1.5rem}"
        "h1{font-size:1.3rem;margin:0 0 .75rem}"
        "p{line-height:1.5;margin:.5rem 0}"
        ".detail{font-size:.8rem;opacity:.6}"
        "button{margin-top:1.25rem;padding:.6rem 1.8rem;font-size:.95rem;font-weight:600;border:0;"
        "border-radius:8px;background:#4f5bd5;color:#fff;cursor:pointer}"
        "button:disabled{opacity:.6}"
        "#next{font-size:.85rem;opacity:.7}"
        "</style></head><body><main id=\"telvar-load-failure\">";
    if (!icon.empty()) page += "<img alt=\"\" src=\"" + escape(icon) + "\">";
    page += "<div class=\"product\">" + escape(product_name) + "</div>";
    page += "<h1>" + escape(text.headline) + "</h1>";
    page += "<p class=\"reason\">" + escape(text.explanation) + "</p>";
    if (!detail.empty()) page += "<p class=\"detail\">" + escape(detail) + "</p>";
    page += "<button id=\"retry\" type=\"button\">Retry</button>";
    // The delay is handed over as an attribute, the same number the timer was set with.
    page += "<p id=\"next\" data-seconds=\"" + std::to_string(retry_seconds) + "\"></p>";
    page += "</main><script>";
    // Our own text; a closing tag inside it would end the element early.
    std::string body(script);
    // "</script>" becomes "<\/script>", which means the same inside a JavaScript string. The
    // search resumes three characters on, just past the replacement.
    for (std::size_t at = body.find("</"); at != std::string::npos; at = body.find("</", at + 3))
        body.replace(at, 2, "<\\/");
    page += body;
    page += "</script></body></html>";
    return page;
}

shell::Facility load_failure_facility() {
    shell::Facility f("load-failure");
    // Other windows are left alone; the site is attached before its handlers are connected.
    f.on_window_created = [](shell::AppHandle& app, shell::Window& window) {
        if (window.label() != kMainWindowLabel) return;
        WebKitWebView* view = window.web_view();
        if (view == nullptr) return;
        auto* site = new Site;
        site->core = app.core();
        site->view = view;
        site->home = app.context().frontend_url.href();
        // A usable address from the start, before a failure has chosen one.
        site->retry_uri = site->home;
        site->icon = icon_uri(app.context().default_icon);
        // Ties the site's life to the view, which deletes it when it goes away itself. The view's
        // handlers may therefore use the bare pointer.
        g_object_set_data_full(G_OBJECT(view), "telvar-load-failure", site,
                               [](gpointer data) { delete static_cast<Site*>(data); });
        g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), site);
        g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_failed), site);
        g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), site);
        // The monitor is shared by the whole process, so the handler's id is kept for the
        // destructor to disconnect.
        site->network_handler =
            g_signal_connect(g_network_monitor_get_default(), "network-changed", G_CALLBACK(on_network_changed), site);
    };
    return f;
}

}  // namespace telvar::app
