#pragma once
// Test helpers for code that needs a real WebKit web view: a GTK window with
// a web view under Xvfb, a local HTTPS server for pages, and main-loop
// spinning. Needs $DISPLAY; tests call TELVAR_SKIP_WITHOUT_DISPLAY() first.

#include <gtest/gtest.h>
#include <sys/types.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace telvar::test {

// The deadline for loads and page scripts that do finish. The suite must
// pass on a busy two-core machine, where page scripts take 3 to 10 times as
// long as on an idle one; a wait that is met ends early and pays nothing.
inline constexpr std::chrono::milliseconds kPageDeadline = std::chrono::seconds(60);

// Gives the process a throw-away home once, before any GLib, GTK or WebKit
// start-up: HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_DATA_HOME,
// XDG_RUNTIME_DIR, GSETTINGS_BACKEND=memory, NO_AT_BRIDGE=1, an empty
// WEBKIT_A11Y_BUS_ADDRESS. Returns the
// directory. Called by display_available() and the harness.
const std::string& hermetic_home();

// Whether $DISPLAY is set and GTK starts on it (initialises GTK once).
bool display_available();

#define TELVAR_SKIP_WITHOUT_DISPLAY()                                                         \
    do {                                                                                      \
        if (!::telvar::test::display_available()) {                                           \
            GTEST_SKIP() << "no X display: run this test under xvfb-run (DISPLAY is not set " \
                            "or GTK cannot open it)";                                         \
        }                                                                                     \
    } while (false)

// Runs the default main context until `condition` holds or the time is up;
// returns whether it holds.
bool spin_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout);
// Runs the default main context for a while.
void spin_for(std::chrono::milliseconds duration);

// A fresh temporary directory, removed with everything in it at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // Writes a file below the directory (creating parent directories).
    std::string write(const std::string& relative, const std::string& content) const;

private:
    std::string path_;
};

// The test PKI of tests/support/pki.sh, made once per process: ca.pem,
// server.pem/.key for 127.0.0.1 and localhost, untrusted.pem/.key.
const std::string& test_pki_dir();

// tests/support/https_server.py as a child process.
class HttpsServer {
public:
    struct Options {
        std::string root;         // directory served; empty for routes only
        std::string routes_json;  // the routes config as JSON text; empty for none
        bool second_port = false;
        std::string cert;  // default: test_pki_dir()/server.pem
        std::string key;   // default: test_pki_dir()/server.key
    };
    static Result<std::unique_ptr<HttpsServer>> start(Options options);
    // The files of a directory, on one port or two.
    static Result<std::unique_ptr<HttpsServer>> serve_directory(const std::string& root, bool second_port = false);
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    int port() const { return port_; }
    int second_port() const { return second_port_; }
    // "https://<host>:<port><path>"; second selects the second port.
    std::string url(const std::string& path = "/", bool second = false, const std::string& host = "127.0.0.1") const;

private:
    HttpsServer() = default;
    pid_t pid_ = -1;
    int port_ = 0;
    int second_port_ = 0;
    std::unique_ptr<TempDir> config_dir_;
};

// A toplevel GTK window holding one web view.
class WebViewHarness {
public:
    struct Options {
        // Runs on the harness's own context before any web process exists
        // (e.g. to install the web-process extension).
        std::function<void(WebKitWebContext*)> configure_context;
        // A context to use instead of a fresh ephemeral one.
        WebKitWebContext* context = nullptr;
        // Certificates accepted for 127.0.0.1 and localhost; default: the
        // test PKI's server certificate.
        std::vector<std::string> trusted_certificates;
    };
    WebViewHarness();
    explicit WebViewHarness(Options options);
    ~WebViewHarness();
    WebViewHarness(const WebViewHarness&) = delete;
    WebViewHarness& operator=(const WebViewHarness&) = delete;

    WebKitWebView* view() const { return view_; }
    WebKitWebContext* context() const { return context_; }
    WebKitUserContentManager* content_manager() const { return manager_; }
    GtkWidget* window() const { return window_; }

    // Accepts a certificate (PEM file) for a host.
    Status<> trust_certificate(const std::string& pem_path, const std::string& host);
    // A start-up script of the main frame, at document start.
    void add_script(const std::string& source);

    // Loads an address and waits for the load to finish; fails with the
    // error's text when it fails (TLS errors included) or takes too long.
    Status<> load(const std::string& url, std::chrono::milliseconds timeout = kPageDeadline);
    // Loads HTML text with a base address.
    Status<> load_html(const std::string& html, const std::string& base_url,
                       std::chrono::milliseconds timeout = kPageDeadline);
    // Waits for the next load of the main frame to finish (after a page
    // navigated by itself).
    Status<> wait_for_load(std::chrono::milliseconds timeout = kPageDeadline);

    // Runs `body` as the body of an async function in the main frame's page
    // world and awaits its result, which comes back as JSON (undefined as
    // null). A thrown error or rejected promise fails with its message.
    Result<nlohmann::json> run_js(const std::string& body,
                                  std::chrono::milliseconds timeout = kPageDeadline);

    // The web view's current address.
    std::string uri() const;

private:
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
    static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent event, gchar* uri, GError* error,
                                   gpointer self);
    static gboolean on_tls_failed(WebKitWebView* view, gchar* uri, GTlsCertificate* cert, GTlsCertificateFlags errors,
                                  gpointer self);

    WebKitWebContext* context_ = nullptr;
    WebKitUserContentManager* manager_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GtkWidget* window_ = nullptr;
    int loads_finished_ = 0;
    std::optional<std::string> load_error_;
};

}  // namespace telvar::test
