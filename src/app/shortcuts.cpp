/*
 * Turns key presses in the main window into quitting, closing and reloading. The facility connects
 * one handler when that window is created; each press is first mapped to a Latin letter where the
 * layout has one, then matched together with its modifiers. A press that matches nothing is passed
 * on, so the page still receives it.
 */
#include "app/shortcuts.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/main_window.hpp"
#include "shell/app.hpp"

namespace telvar::app {
namespace {

// Owned by the signal connection and deleted with it. The core is held weakly so that a connected
// handler does not keep it alive.
struct ShortcutSite {
    std::weak_ptr<shell::Core> core;
    shell::Window window;
};

bool is_latin_letter(guint keyval) {
    const guint lower = gdk_keyval_to_lower(keyval);
    return lower >= GDK_KEY_a && lower <= GDK_KEY_z;
}

gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* site = static_cast<ShortcutSite*>(data);
    const Shortcut shortcut = shortcut_for(shortcut_keyval(event), event->state);
    if (shortcut == Shortcut::None) return FALSE;
    auto core = site->core.lock();
    if (!core) return FALSE;
    switch (shortcut) {
        case Shortcut::Quit:
            shell::AppHandle(core).exit(0);
            break;
        case Shortcut::Close:
            site->window.close();
            break;
        case Shortcut::Reload:
            if (auto* view = site->window.web_view()) webkit_web_view_reload(view);
            break;
        case Shortcut::ReloadBypassingCache:
            if (auto* view = site->window.web_view()) webkit_web_view_reload_bypass_cache(view);
            break;
        case Shortcut::None:
            break;
    }
    // Consumes the key even when there was no web view to reload, so the page does not see a
    // shortcut.
    return TRUE;
}

}  // namespace

// Lets shortcuts work under a non-Latin layout. With Russian as the active group and US as
// another, the Q key arrives as a Cyrillic letter and is returned as q. A key without a Latin
// letter in any group, such as F5, keeps its own value.
std::uint32_t shortcut_keyval(const GdkEventKey* event) {
    if (is_latin_letter(event->keyval)) return event->keyval;
    GdkDisplay* display = event->window != nullptr ? gdk_window_get_display(event->window) : gdk_display_get_default();
    if (display == nullptr) return event->keyval;
    GdkKeymap* keymap = gdk_keymap_get_for_display(display);
    // The letter the same key gives in the first group that has one, as
    // GTK's accelerators match; Shift and Lock stay as pressed.
    guint* keyvals = nullptr;
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    if (!gdk_keymap_get_entries_for_keycode(keymap, event->hardware_keycode, &keys, &keyvals, &count))
        return event->keyval;
    std::uint32_t found = event->keyval;
    gint best_group = G_MAXINT;
    for (gint i = 0; i < count; i++) {
        // Level 0 is the unshifted symbol. The lowest group with a letter wins whatever the order
        // of the entries, since the starting value is above every real group.
        if (keys[i].level != 0 || keys[i].group >= best_group || !is_latin_letter(keyvals[i])) continue;
        best_group = keys[i].group;
        found = keyvals[i];
    }
    g_free(keys);
    g_free(keyvals);
    return found;
}

// Drops the lock keys and mouse buttons, which GDK reports in the same state: Ctrl+Q with Caps
// Lock on is still Ctrl+Q.
std::uint32_t significant_modifiers(std::uint32_t state) {
    return state & (GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK | GDK_MOD4_MASK | GDK_SUPER_MASK |
                    GDK_HYPER_MASK | GDK_META_MASK);
}

Shortcut shortcut_for(std::uint32_t keyval, std::uint32_t state) {
    const std::uint32_t mods = significant_modifiers(state);
    // A combination with Alt, Super, Hyper or Meta is left alone, so Ctrl+Alt+R does not reload.
    if (mods & ~static_cast<std::uint32_t>(GDK_CONTROL_MASK | GDK_SHIFT_MASK)) return Shortcut::None;
    const bool ctrl = (mods & GDK_CONTROL_MASK) != 0;
    const bool shift = (mods & GDK_SHIFT_MASK) != 0;
    // Ctrl+F5 falls through to the switch and ends as None.
    if (keyval == GDK_KEY_F5 && !ctrl) return shift ? Shortcut::ReloadBypassingCache : Shortcut::Reload;
    if (!ctrl) return Shortcut::None;
    // Shift or Caps Lock delivers the capital letter, so the case is removed here and Shift is
    // judged from the modifiers alone.
    switch (gdk_keyval_to_lower(keyval)) {
        case GDK_KEY_q:
            return shift ? Shortcut::None : Shortcut::Quit;
        case GDK_KEY_w:
            return shift ? Shortcut::None : Shortcut::Close;
        case GDK_KEY_r:
            return shift ? Shortcut::ReloadBypassingCache : Shortcut::Reload;
        default:
            return Shortcut::None;
    }
}

shell::Facility shortcuts_facility() {
    shell::Facility f("shortcuts");
    f.on_window_created = [](shell::AppHandle& app, shell::Window& window) {
        if (window.label() != kMainWindowLabel) return;
        GtkWindow* gtk = window.gtk_window();
        if (gtk == nullptr) return;
        // On the window itself: its handler runs before GTK hands the key to
        // the focused web view.
        g_signal_connect_data(gtk, "key-press-event", G_CALLBACK(on_key_press),
                              new ShortcutSite{app.core(), window},
                              [](gpointer data, GClosure*) { delete static_cast<ShortcutSite*>(data); },
                              GConnectFlags(0));
    };
    return f;
}

}  // namespace telvar::app
