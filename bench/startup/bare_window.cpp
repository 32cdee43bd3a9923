// The baseline of the start-up benchmark: the least a WebKitGTK 4.1 program
// does to show one remote page in a window of the program's size. It keeps
// what the program cannot drop either (persistent website data under the
// user's directories, the sandbox when asked for, the development
// certificate for the page's host), and nothing else.
//
// The other options add, one at a time, what the program itself does
// beyond that, so that the benchmark's ladder shows which of them costs
// start-up time: the bus name it claims before GTK starts, its web-process
// extension, its document-start scripts, spell checking and the media
// settings.
//
//   bare_window URL [--sandbox] [--trusted-cert PEM] [--data-name NAME]
//               [--own-name NAME] [--web-extension DIR] [--user-script FILE]...
//               [--spell-checking LANG] [--media]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/startup_trace.hpp"
#include "shell/webext/protocol.hpp"

namespace {

struct Options {
    const char* url = nullptr;
    bool sandbox = false;
    const char* trusted_cert = nullptr;
    std::string data_name = "bench-bare-window";
    const char* own_name = nullptr;
    const char* web_extension = nullptr;
    std::vector<const char*> user_scripts;
    const char* spell_checking = nullptr;
    bool media = false;
};

bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--sandbox") == 0) {
            options.sandbox = true;
        } else if (std::strcmp(argv[i], "--trusted-cert") == 0 && i + 1 < argc) {
            options.trusted_cert = argv[++i];
        } else if (std::strcmp(argv[i], "--data-name") == 0 && i + 1 < argc) {
            options.data_name = argv[++i];
        } else if (std::strcmp(argv[i], "--own-name") == 0 && i + 1 < argc) {
            options.own_name = argv[++i];
        } else if (std::strcmp(argv[i], "--web-extension") == 0 && i + 1 < argc) {
            options.web_extension = argv[++i];
        } else if (std::strcmp(argv[i], "--user-script") == 0 && i + 1 < argc) {
            options.user_scripts.push_back(argv[++i]);
        } else if (std::strcmp(argv[i], "--spell-checking") == 0 && i + 1 < argc) {
            options.spell_checking = argv[++i];
        } else if (std::strcmp(argv[i], "--media") == 0) {
            options.media = true;
        } else if (!options.url && argv[i][0] != '-') {
            options.url = argv[i];
        } else {
            return false;
        }
    }
    return options.url != nullptr;
}

WebKitWebContext* make_context(const Options& options) {
    gchar* data_dir = g_build_filename(g_get_user_data_dir(), options.data_name.c_str(), "webkit", nullptr);
    gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), options.data_name.c_str(), "webkit", nullptr);
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data_dir,
                                                                        "base-cache-directory", cache_dir, nullptr);
    g_free(data_dir);
    g_free(cache_dir);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    webkit_web_context_set_sandbox_enabled(context, options.sandbox);
    if (options.web_extension) {
        webkit_web_context_set_web_extensions_directory(context, options.web_extension);
        // The extension's own initialisation data: a process serial and an
        // invoke key of the program's length.
        g_signal_connect(context, "initialize-web-extensions", G_CALLBACK(+[](WebKitWebContext* ctx, gpointer) {
                             webkit_web_context_set_web_extensions_initialization_user_data(
                                 ctx, g_variant_new(telvar::shell::wire::kInitSignature, guint64{1},
                                                    "0123456789abcdef0123456789abcdef"));
                         }),
                         nullptr);
    }
    if (options.trusted_cert) {
        GError* error = nullptr;
        GTlsCertificate* cert = g_tls_certificate_new_from_file(options.trusted_cert, &error);
        if (!cert) {
            std::fprintf(stderr, "bare_window: %s\n", error->message);
            g_error_free(error);
        } else {
            GUri* uri = g_uri_parse(options.url, G_URI_FLAGS_NONE, nullptr);
            if (uri) {
                webkit_web_context_allow_tls_certificate_for_host(context, cert, g_uri_get_host(uri));
                g_uri_unref(uri);
            }
            g_object_unref(cert);
        }
    }
    return context;
}

char g_drawn_tag = 0;

// As the program traces its load: the last mark is the first frame drawn
// after the load, when the page is on the screen.
void trace_load(WebKitWebView* view, WebKitLoadEvent load, gpointer) {
    if (load == WEBKIT_LOAD_COMMITTED) telvar::startup_trace::mark("load-committed");
    if (load != WEBKIT_LOAD_FINISHED) return;
    telvar::startup_trace::mark("load-finished");
    g_signal_connect_after(view, "draw", G_CALLBACK(+[](GtkWidget* widget, cairo_t*, gpointer) {
                               telvar::startup_trace::mark("drawn-after-load");
                               g_signal_handlers_disconnect_by_data(widget, &g_drawn_tag);
                               return FALSE;
                           }),
                           &g_drawn_tag);
}

}  // namespace

int main(int argc, char** argv) {
    telvar::startup_trace::mark("main");
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: bare_window URL [--sandbox] [--trusted-cert PEM] [--data-name NAME] [--own-name NAME] "
                     "[--web-extension DIR] [--user-script FILE]... [--spell-checking LANG] [--media]\n");
        return 2;
    }
    if (options.own_name) {
        // As the program's single-instance claim does: the name is asked for
        // and answered before GTK starts.
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!bus) {
            std::fprintf(stderr, "bare_window: %s\n", error->message);
            g_error_free(error);
            return 1;
        }
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", options.own_name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            &error);
        if (!reply) {
            std::fprintf(stderr, "bare_window: %s\n", error->message);
            g_error_free(error);
            return 1;
        }
        g_variant_unref(reply);
        telvar::startup_trace::mark("own-name");
    }
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "bare_window: no display\n");
        return 1;
    }
    telvar::startup_trace::mark("gtk-init");
    WebKitWebContext* context = make_context(options);
    telvar::startup_trace::mark("web-context");
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare window");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    WebKitUserContentManager* scripts = webkit_user_content_manager_new();
    for (const char* path : options.user_scripts) {
        gchar* source = nullptr;
        GError* error = nullptr;
        if (!g_file_get_contents(path, &source, nullptr, &error)) {
            std::fprintf(stderr, "bare_window: %s\n", error->message);
            g_error_free(error);
            return 1;
        }
        WebKitUserScript* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(scripts, script);
        webkit_user_script_unref(script);
        g_free(source);
    }
    GtkWidget* view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", scripts, nullptr));
    g_object_unref(scripts);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    telvar::startup_trace::mark("load-request");
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), options.url);
    if (options.spell_checking) {
        const gchar* languages[] = {options.spell_checking, nullptr};
        webkit_web_context_set_spell_checking_languages(context, languages);
        webkit_web_context_set_spell_checking_enabled(context, TRUE);
    }
    if (options.media) {
        WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
        webkit_settings_set_enable_media_stream(settings, TRUE);
        webkit_settings_set_enable_webrtc(settings, TRUE);
    }
    if (telvar::startup_trace::enabled()) g_signal_connect(view, "load-changed", G_CALLBACK(trace_load), nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    g_object_unref(context);
    return 0;
}
