// A stand-in for the program's tray: a GTK menu with the two items and the
// indicator, printing what happens, one line per event:
//   "tray <id> <library> <icon path>"   the icon was published
//   "no-tray"                            it could not be (the reason went to stderr)
//   "activated <label>"                  a menu item's activate handler ran
// Options: --libs a:b:c replaces the list of libraries tried; --many N
// publishes N icons one after another (one main-loop turn apart) and prints
// "published N" once all exist.
// Runs until SIGTERM; exits 77 when GTK cannot be initialised.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "icon_pattern.hpp"
#include "shell/tray/tray_indicator.hpp"

namespace {

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

GtkWidget* add_item(GtkWidget* menu, const char* label) {
    GtkWidget* item = gtk_menu_item_new_with_label(label);
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* self, gpointer) {
                         say(std::string("activated ") + gtk_menu_item_get_label(self));
                     }),
                     nullptr);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return item;
}

}  // namespace

int main(int argc, char** argv) {
    g_unix_signal_add(
        SIGTERM,
        [](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        nullptr);
    if (gtk_init_check(&argc, &argv) == FALSE) {
        std::fputs("cannot initialise GTK (no display?)\n", stderr);
        return 77;
    }

    std::vector<std::string> names;
    int many = 0;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--many") many = std::atoi(argv[i + 1]);
        if (std::string(argv[i]) != "--libs") continue;
        gchar** parts = g_strsplit(argv[i + 1], ":", -1);
        for (gchar** p = parts; *p != nullptr; ++p) names.emplace_back(*p);
        g_strfreev(parts);
    }
    std::vector<const char*> libraries;
    for (const std::string& n : names) libraries.push_back(n.c_str());

    GtkWidget* menu = gtk_menu_new();
    add_item(menu, "Open TELVAR");
    add_item(menu, "Quit TELVAR");
    gtk_widget_show_all(menu);

    const std::vector<std::uint8_t> icon = telvar::desktop::test::icon_pattern();
    if (many > 0) {
        struct Many {
            int left;
            int total;
            const std::uint8_t* icon;
            GtkMenu* menu;
            std::vector<std::unique_ptr<telvar::shell::TrayIndicator>> trays;
        };
        auto* state = new Many{many, many, icon.data(), GTK_MENU(menu), {}};
        g_idle_add(
            [](gpointer data) -> gboolean {
                auto* m = static_cast<Many*>(data);
                auto tray = telvar::shell::TrayIndicator::create(telvar::shell::next_tray_id(), m->icon, m->menu);
                if (!tray.ok()) {
                    std::fputs((tray.error() + "\n").c_str(), stderr);
                    say("no-tray");
                    return G_SOURCE_REMOVE;
                }
                m->trays.push_back(std::move(tray.value()));
                if (--m->left > 0) return G_SOURCE_CONTINUE;
                say("published " + std::to_string(m->total));
                return G_SOURCE_REMOVE;
            },
            state);
        gtk_main();
        return 0;
    }
    const std::string id = telvar::shell::next_tray_id();
    auto tray = names.empty()
                    ? telvar::shell::TrayIndicator::create(id, icon.data(), GTK_MENU(menu))
                    : telvar::shell::TrayIndicator::create(id, icon.data(), GTK_MENU(menu), libraries);
    if (tray.ok()) {
        say("tray " + tray.value()->id() + " " + tray.value()->library() + " " +
            tray.value()->icon_path());
    } else {
        std::fputs((tray.error() + "\n").c_str(), stderr);
        std::fflush(stderr);
        say("no-tray");
    }
    gtk_main();
    return 0;
}
