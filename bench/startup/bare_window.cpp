// The baseline of the start-up benchmark: the least a WebKitGTK 4.1 program
// does to show one remote page in a window of the program's size. It keeps
// what the program cannot drop either (persistent website data under the
// user's directories, the sandbox when asked for, the development
// certificate for the page's host), and nothing else.
//
//   bare_window URL [--sandbox] [--trusted-cert PEM] [--data-name NAME]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/startup_trace.hpp"

namespace {

struct Options {
    const char* url = nullptr;
    bool sandbox = false;
    const char* trusted_cert = nullptr;
    std::string data_name = "bench-bare-window";
};

bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--sandbox") == 0) {
            options.sandbox = true;
        } else if (std::strcmp(argv[i], "--trusted-cert") == 0 && i + 1 < argc) {
            options.trusted_cert = argv[++i];
        } else if (std::strcmp(argv[i], "--data-name") == 0 && i + 1 < argc) {
            options.data_name = argv[++i];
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

void trace_load(WebKitWebView*, WebKitLoadEvent load, gpointer) {
    if (load == WEBKIT_LOAD_COMMITTED) telvar::startup_trace::mark("load-committed");
    if (load == WEBKIT_LOAD_FINISHED) telvar::startup_trace::mark("load-finished");
}

}  // namespace

int main(int argc, char** argv) {
    telvar::startup_trace::mark("main");
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: bare_window URL [--sandbox] [--trusted-cert PEM] [--data-name NAME]\n");
        return 2;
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
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    telvar::startup_trace::mark("load-request");
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), options.url);
    if (telvar::startup_trace::enabled()) g_signal_connect(view, "load-changed", G_CALLBACK(trace_load), nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    g_object_unref(context);
    return 0;
}
