/*
 * Gives tests a real WebKitGTK web view and a Python HTTPS server, run as a child process, to load
 * pages from. Waits on the page go through spin_until, which runs the default GLib main context,
 * so WebKit's callbacks arrive on the waiting thread and leave their outcome in members or shared
 * state that the waiter then reads. The throw-away home must be in the environment before GTK or
 * WebKit starts, so display_available and the harness constructor ask for it first. By default the
 * server presents, and the harness accepts, the certificate of one PKI directory made per process.
 */
#include "webview_harness.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#ifndef TELVAR_TEST_SUPPORT_DIR
#error "TELVAR_TEST_SUPPORT_DIR must name tests/support"
#endif

namespace telvar::test {

namespace fs = std::filesystem;

namespace {

// mkdtemp replaces the six X's inside the string it is given, so the pattern must be a writable
// buffer and afterwards holds the real path. An empty TMPDIR counts as unset: the prefix
// "telvar-test-" then gives /tmp/telvar-test- plus six chosen characters.
std::string make_temp_dir(const char* prefix) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed for " + pattern);
    }
    return pattern;
}

// The settings go into the process environment, so GLib, GTK and children started later, such as
// the HTTPS server, inherit them. The directories are made first, so that no variable names a
// missing one.
struct HomeHolder {
    std::string path;
    HomeHolder() : path(make_temp_dir("telvar-home-")) {
        for (const char* dir : {"/.config", "/.cache", "/.local/share", "/runtime"}) {
            fs::create_directories(path + dir);
        }
        // The XDG rules want the runtime directory open to its owner only; replace sets exactly
        // that, whatever the umask left.
        fs::permissions(path + "/runtime", fs::perms::owner_all, fs::perm_options::replace);
        setenv("HOME", path.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (path + "/.config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (path + "/.cache").c_str(), 1);
        setenv("XDG_DATA_HOME", (path + "/.local/share").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (path + "/runtime").c_str(), 1);
        setenv("GSETTINGS_BACKEND", "memory", 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        // No accessibility bus for sandboxed web processes either.
        setenv("WEBKIT_A11Y_BUS_ADDRESS", "", 1);
        // The web processes may outlive this directory by a moment.
        setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    }
    // Runs at process exit. The error_code overload keeps a failed removal from throwing out of
    // the destructor, which would end the process.
    ~HomeHolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

std::string python() {
    // Debian's interpreter; the one first on PATH may be another build.
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// Produces text that run_js can parse again. Undefined has no JSON form and becomes null; a value
// that JSC cannot serialise falls back to its string form, quoted and escaped by dump() so that it
// is valid JSON too. g_autofree releases the C strings only after the result has been copied into
// the std::string.
std::string json_to_text(JSCValue* value) {
    if (value == nullptr || jsc_value_is_undefined(value)) {
        return "null";
    }
    g_autofree char* json = jsc_value_to_json(value, 0);
    if (json != nullptr) {
        return json;
    }
    g_autofree char* text = jsc_value_to_string(value);
    return nlohmann::json(text != nullptr ? text : "").dump();
}

}  // namespace

// The first call creates the directory and changes the environment; later calls just return the
// path. The directory lives until static objects are destroyed.
const std::string& hermetic_home() {
    static HomeHolder holder;
    return holder.path;
}

// The home comes first because gtk_init_check already reads the environment. The answer is kept
// for the whole process, so a DISPLAY set after the first call changes nothing. An unset or empty
// DISPLAY means GTK is not initialised here at all.
bool display_available() {
    hermetic_home();
    static const bool available = [] {
        const char* display = std::getenv("DISPLAY");
        return display != nullptr && *display != '\0' && gtk_init_check(nullptr, nullptr);
    }();
    return available;
}

// The condition is tested before the loop first runs, so one that already holds returns without
// dispatching anything, and a zero timeout still gets one test. While waiting, any source of the
// default context may be dispatched, so unrelated callbacks can run inside this call.
bool spin_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // A ticking source wakes the loop so conditions changed by other
    // threads are seen too.
    const guint tick = g_timeout_add(
        5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool met = condition();
    while (!met && std::chrono::steady_clock::now() < deadline) {
        // TRUE blocks until some source is ready. The 5 ms tick keeps that short, so the deadline
        // is noticed even when nothing else happens.
        g_main_context_iteration(nullptr, TRUE);
        met = condition();
    }
    // The tick's callback always asks to continue, so without this it would go on firing after the
    // wait.
    g_source_remove(tick);
    return met;
}

// The condition never holds, so the whole duration passes, with sources dispatched meanwhile,
// unlike in a sleep.
void spin_for(std::chrono::milliseconds duration) {
    spin_until([] { return false; }, duration);
}

// ---- TempDir ---------------------------------------------------------------------

TempDir::TempDir() : path_(make_temp_dir("telvar-test-")) {}

TempDir::~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

// The bytes are written unchanged and replace a file of the same name. Pass a relative path: with
// fs::path's operator/, an absolute one would replace the directory instead of being joined to it.
std::string TempDir::write(const std::string& relative, const std::string& content) const {
    const fs::path full = fs::path(path_) / relative;
    fs::create_directories(full.parent_path());
    std::ofstream out(full, std::ios::binary);
    out << content;
    return full.string();
}

// The script runs inside the initialiser of a static, so once per process. If it throws, the
// static stays uninitialised and the next call runs the script again. dir is declared first
// because the initialiser uses it, and it is therefore destroyed last.
const std::string& test_pki_dir() {
    static TempDir dir;
    static const std::string pki = [] {
        const std::string target = dir.path() + "/pki";
        const std::string script = std::string(TELVAR_TEST_SUPPORT_DIR) + "/pki.sh";
        const char* argv[] = {"sh", script.c_str(), target.c_str(), nullptr};
        gint status = 0;
        GError* error = nullptr;
        if (!g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                          nullptr, &status, &error) ||
            !g_spawn_check_wait_status(status, nullptr)) {
            g_clear_error(&error);
            throw std::runtime_error("tests/support/pki.sh failed");
        }
        return target;
    }();
    return pki;
}

// ---- HttpsServer -----------------------------------------------------------------

Result<std::unique_ptr<HttpsServer>> HttpsServer::start(Options options) {
    // The constructor is private, so make_unique cannot reach it. Owning the object from the start
    // means that each failure return below destroys it and, once pid_ is set, also stops the
    // child.
    std::unique_ptr<HttpsServer> server(new HttpsServer());
    server->config_dir_ = std::make_unique<TempDir>();
    const std::string script = std::string(TELVAR_TEST_SUPPORT_DIR) + "/https_server.py";
    // Each default is taken separately, and the PKI script is only needed when the certificate or
    // the key is left empty.
    const std::string cert = options.cert.empty() ? test_pki_dir() + "/server.pem" : options.cert;
    const std::string key = options.key.empty() ? test_pki_dir() + "/server.key" : options.key;
    std::vector<std::string> args = {python(), script, "--cert", cert, "--key", key};
    if (!options.root.empty()) {
        args.insert(args.end(), {"--root", options.root});
    }
    if (!options.routes_json.empty()) {
        // The routes file lies in a directory owned by the server object, so it stays in place as
        // long as the child runs.
        args.insert(args.end(), {"--routes", server->config_dir_->write("routes.json", options.routes_json)});
    }
    if (options.second_port) {
        args.emplace_back("--second-port");
    }
    // g_spawn wants a null-terminated array of mutable pointers. They point into the strings of
    // args, which must not change from here on.
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    GPid pid = 0;
    gint out_fd = -1;
    GError* error = nullptr;
    // DO_NOT_REAP_CHILD keeps the process a waitable child, which the destructor's waitpid relies
    // on. Only standard output is piped; standard error stays that of the test.
    if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid,
                                  nullptr, &out_fd, nullptr, &error)) {
        std::string text = error != nullptr ? error->message : "spawn failed";
        g_clear_error(&error);
        return Failure{"cannot start https_server.py: " + text};
    }
    server->pid_ = pid;

    // The first line names the ports.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + kPageDeadline;
    // The line may arrive in pieces, so they are collected up to the newline. Polling in 100 ms
    // steps lets the deadline be checked and keeps read from blocking on a silent child. A read of
    // 0 means the child closed its output, so the loop ends early.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd fd{out_fd, POLLIN, 0};
        if (poll(&fd, 1, 100) <= 0) {
            continue;
        }
        char buffer[256];
        const ssize_t n = read(out_fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        line.append(buffer, static_cast<std::size_t>(n));
    }
    close(out_fd);
    // With exceptions off, empty or broken text gives a discarded value, which is no object. A
    // timeout, an early exit and a bad line thus all end in the failure below, which quotes what
    // was received.
    const auto ports = nlohmann::json::parse(line, nullptr, false);
    if (!ports.is_object() || !ports.value("port", nlohmann::json()).is_number_integer()) {
        return Failure{"https_server.py did not report its port (got: " + line + ")"};
    }
    server->port_ = ports["port"].get<int>();
    if (ports.value("second_port", nlohmann::json()).is_number_integer()) {
        server->second_port_ = ports["second_port"].get<int>();
    }
    return server;
}

Result<std::unique_ptr<HttpsServer>> HttpsServer::serve_directory(const std::string& root, bool second_port) {
    Options options;
    options.root = root;
    options.second_port = second_port;
    return start(std::move(options));
}

// The guard matters: pid_ is -1 until a spawn succeeds, and kill(-1) would signal every process
// the user may signal. waitpid both reaps the child and ensures it has ended before config_dir_,
// destroyed after this body, removes the routes file.
HttpsServer::~HttpsServer() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        g_spawn_close_pid(pid_);
    }
}

std::string HttpsServer::url(const std::string& path, bool second, const std::string& host) const {
    return "https://" + host + ":" + std::to_string(second ? second_port_ : port_) + path;
}

// ---- WebViewHarness ----------------------------------------------------------------

WebViewHarness::WebViewHarness() : WebViewHarness(Options{}) {}

// The context is configured and its certificates accepted before the view exists, so the first
// load already finds both. This also applies to a context passed in, which keeps these changes
// after the harness is gone.
WebViewHarness::WebViewHarness(Options options) {
    hermetic_home();
    if (options.context != nullptr) {
        // Takes a reference of its own, so the destructor can release a borrowed context and a
        // fresh one alike.
        context_ = WEBKIT_WEB_CONTEXT(g_object_ref(options.context));
    } else {
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
        context_ = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
    }
    if (options.configure_context) {
        options.configure_context(context_);
    }
    if (options.trusted_certificates.empty()) {
        options.trusted_certificates.push_back(test_pki_dir() + "/server.pem");
    }
    for (const auto& pem : options.trusted_certificates) {
        for (const char* host : {"127.0.0.1", "localhost"}) {
            auto status = trust_certificate(pem, host);
            if (!status.ok()) {
                throw std::runtime_error(status.error());
            }
        }
    }

    manager_ = webkit_user_content_manager_new();
    // Context and content manager can only be set at construction, hence g_object_new. A new
    // widget's reference is floating; sinking it gives the harness its own, so view_ stays valid
    // after the window is destroyed.
    view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", manager_, nullptr)));
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(view_, "load-failed-with-tls-errors", G_CALLBACK(on_tls_failed), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 800, 600);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
}

// The handlers hold a raw pointer to this object, so they go first, before tearing down the window
// can emit signals. GTK owns the toplevel, which is therefore destroyed rather than unreferenced;
// the harness's own references follow.
WebViewHarness::~WebViewHarness() {
    g_signal_handlers_disconnect_by_data(view_, this);
    gtk_widget_destroy(window_);
    g_object_unref(view_);
    g_object_unref(manager_);
    g_object_unref(context_);
}

Status<> WebViewHarness::trust_certificate(const std::string& pem_path, const std::string& host) {
    GError* error = nullptr;
    GTlsCertificate* cert = g_tls_certificate_new_from_file(pem_path.c_str(), &error);
    if (cert == nullptr) {
        std::string text = error != nullptr ? error->message : "unknown error";
        g_clear_error(&error);
        return Failure{"cannot read certificate " + pem_path + ": " + text};
    }
    webkit_web_context_allow_tls_certificate_for_host(context_, cert, host.c_str());
    g_object_unref(cert);
    return Ok{};
}

// Takes effect for documents loaded after the call, not for the one already shown. The null lists
// put no limit on the addresses it runs at.
void WebViewHarness::add_script(const std::string& source) {
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager_, script);
    webkit_user_script_unref(script);
}

// WebKit reports FINISHED after a failed load too, so the count says only that a load ended; the
// waiters look at load_error_ for how.
void WebViewHarness::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    if (event == WEBKIT_LOAD_FINISHED) {
        ++static_cast<WebViewHarness*>(self)->loads_finished_;
    }
}

gboolean WebViewHarness::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self) {
    // A load replaced by the next one is not a failure of the next one.
    if (!g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
        static_cast<WebViewHarness*>(self)->load_error_ =
            std::string("loading ") + (uri != nullptr ? uri : "?") + " failed: " + error->message;
    }
    return FALSE;
}

// The flags are a bit set printed as a number: unknown CA (1) with bad identity (2) reads as 3.
gboolean WebViewHarness::on_tls_failed(WebKitWebView*, gchar* uri, GTlsCertificate*, GTlsCertificateFlags errors,
                                       gpointer self) {
    static_cast<WebViewHarness*>(self)->load_error_ = std::string("loading ") + (uri != nullptr ? uri : "?") +
                                                      " failed with TLS errors (flags " +
                                                      std::to_string(static_cast<int>(errors)) + ")";
    return FALSE;
}

// The old error is cleared and the count noted before the load starts, so whatever the callbacks
// record afterwards belongs to the time of this wait.
Status<> WebViewHarness::load(const std::string& url, std::chrono::milliseconds timeout) {
    load_error_.reset();
    const int before = loads_finished_;
    webkit_web_view_load_uri(view_, url.c_str());
    if (!spin_until([&] { return loads_finished_ > before; }, timeout)) {
        return Failure{"loading " + url + " did not finish within " + std::to_string(timeout.count()) + " ms"};
    }
    if (load_error_) {
        return Failure{*load_error_};
    }
    return Ok{};
}

Status<> WebViewHarness::load_html(const std::string& html, const std::string& base_url,
                                   std::chrono::milliseconds timeout) {
    // No request is made for the document itself; base_url serves as its address, against which
    // relative links resolve.
    load_error_.reset();
    const int before = loads_finished_;
    webkit_web_view_load_html(view_, html.c_str(), base_url.c_str());
    if (!spin_until([&] { return loads_finished_ > before; }, timeout)) {
        return Failure{"loading HTML at " + base_url + " did not finish within " + std::to_string(timeout.count()) +
                       " ms"};
    }
    if (load_error_) {
        return Failure{*load_error_};
    }
    return Ok{};
}

// Counts only loads that finish after this call. Start it before the main loop runs again once the
// navigation is triggered, or the finish may already be counted and the wait times out.
Status<> WebViewHarness::wait_for_load(std::chrono::milliseconds timeout) {
    load_error_.reset();
    const int before = loads_finished_;
    if (!spin_until([&] { return loads_finished_ > before; }, timeout)) {
        return Failure{"no load finished within " + std::to_string(timeout.count()) + " ms"};
    }
    if (load_error_) {
        return Failure{*load_error_};
    }
    return Ok{};
}

Result<nlohmann::json> WebViewHarness::run_js(const std::string& body, std::chrono::milliseconds timeout) {
    struct State {
        bool done = false;
        std::optional<std::string> error;
        std::string json;
    };
    // The state is shared because the callback can come after a timeout has made run_js return.
    // The callback gets a heap-allocated shared_ptr of its own, which holder frees when it ends,
    // so the late write still lands in live memory.
    auto state = std::make_shared<State>();
    GCancellable* cancellable = g_cancellable_new();
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), -1, nullptr, nullptr, nullptr, cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<State>> holder(static_cast<std::shared_ptr<State>*>(data));
            State& s = **holder;
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value == nullptr) {
                s.error = error != nullptr ? error->message : "JavaScript failed";
                g_clear_error(&error);
            } else {
                s.json = json_to_text(value);
                g_object_unref(value);
            }
            s.done = true;
        },
        new std::shared_ptr<State>(state));
    const bool done = spin_until([&] { return state->done; }, timeout);
    if (!done) {
        // Cancelling does not drop the callback: it still arrives in a later run of the main loop,
        // with an error, and releases its share of the state.
        g_cancellable_cancel(cancellable);
    }
    g_object_unref(cancellable);
    if (!done) {
        return Failure{"JavaScript did not finish within " + std::to_string(timeout.count()) + " ms"};
    }
    if (state->error) {
        return Failure{*state->error};
    }
    auto value = nlohmann::json::parse(state->json, nullptr, false);
    if (value.is_discarded()) {
        return Failure{"JavaScript result is not JSON: " + state->json};
    }
    return value;
}

// WebKit gives null before anything has been loaded, which becomes an empty string here.
std::string WebViewHarness::uri() const {
    const char* uri = webkit_web_view_get_uri(view_);
    return uri != nullptr ? uri : "";
}

}  // namespace telvar::test
