/*
 * Rewrites the web view's context menu each time it is about to open. A first walk keeps, removes
 * or replaces each entry as menu_entry_fate says, and a second removes the separators left without
 * a purpose. The replacement entry carries its own copy of the link, and activating it hands that
 * link to open_outside. Data attached to signals holds the core weakly and is freed with the
 * signal's closure.
 */
#include "app/context_menu.hpp"

#include <string>

#include "app/facilities.hpp"
#include "app/main_window.hpp"
#include "shell/app.hpp"
#include "shell/gobject_ptr.hpp"

namespace telvar::app {
namespace {

struct MenuSite {
    std::weak_ptr<shell::Core> core;
};

struct LinkTarget {
    std::weak_ptr<shell::Core> core;
    // A copy, since the address text belongs to the hit test result, which need not last until the
    // entry is chosen.
    std::string uri;
};

void on_open_in_browser(GSimpleAction*, GVariant*, gpointer data) {
    auto* target = static_cast<LinkTarget*>(data);
    // Once the core is gone, choosing the entry does nothing.
    auto core = target->core.lock();
    if (!core) return;
    shell::AppHandle app(core);
    open_outside(app, target->uri);
}

WebKitContextMenuItem* open_in_browser_item(const std::weak_ptr<shell::Core>& core, const char* uri) {
    auto action = shell::adopt(g_simple_action_new("open-link-in-browser", nullptr));
    g_signal_connect_data(action.get(), "activate", G_CALLBACK(on_open_in_browser), new LinkTarget{core, uri},
                          [](gpointer data, GClosure*) { delete static_cast<LinkTarget*>(data); }, GConnectFlags(0));
    // The item keeps its own reference on the action.
    return webkit_context_menu_item_new_from_gaction(G_ACTION(action.get()), kOpenInBrowserLabel, nullptr);
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit, gpointer data) {
    auto* site = static_cast<MenuSite*>(data);
    // Null when the click was not on a link; the entry for opening one is then removed without a
    // replacement.
    const char* link = webkit_hit_test_result_context_is_link(hit) ? webkit_hit_test_result_get_link_uri(hit) : nullptr;
    // Walk a copy of the list: items are removed and inserted on the way.
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    // The copied list holds no references to the items, so an item must not be used after its
    // removal.
    for (GList* it = items; it != nullptr; it = it->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(it->data);
        switch (menu_entry_fate(webkit_context_menu_item_get_stock_action(item))) {
            case MenuEntryFate::Keep:
                break;
            case MenuEntryFate::Remove:
                webkit_context_menu_remove(menu, item);
                break;
            case MenuEntryFate::OpenInBrowser: {
                // The position has to be read before the removal. An entry at index 1 is taken out
                // and the new one goes in at 1, ahead of what followed it.
                const int position = g_list_index(webkit_context_menu_get_items(menu), item);
                webkit_context_menu_remove(menu, item);
                if (link != nullptr && *link != '\0')
                    webkit_context_menu_insert(menu, open_in_browser_item(site->core, link), position);
                break;
            }
        }
    }
    g_list_free(items);
    // Removed entries leave separators at the ends or side by side.
    items = g_list_copy(webkit_context_menu_get_items(menu));
    bool after_entry = false;
    WebKitContextMenuItem* pending_separator = nullptr;
    // A separator stays only between two entries. For separator, Copy, separator, separator, the
    // first goes because no entry precedes it, the third item is held as pending, and the fourth
    // goes because one is already pending. The pending one is removed after the loop, as no entry
    // followed it, which leaves Copy alone.
    for (GList* it = items; it != nullptr; it = it->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(it->data);
        if (!webkit_context_menu_item_is_separator(item)) {
            after_entry = true;
            pending_separator = nullptr;
        } else if (!after_entry || pending_separator != nullptr) {
            webkit_context_menu_remove(menu, item);
        } else {
            pending_separator = item;
        }
    }
    if (pending_separator != nullptr) webkit_context_menu_remove(menu, pending_separator);
    g_list_free(items);
    // A menu left empty is not shown.
    return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

}  // namespace

MenuEntryFate menu_entry_fate(WebKitContextMenuAction action) {
    switch (action) {
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
            return MenuEntryFate::OpenInBrowser;
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK:
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK:
        case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
            return MenuEntryFate::Remove;
        default:
            // Covers separators as well, which therefore pass the first walk and are left to the
            // second.
            return MenuEntryFate::Keep;
    }
}

shell::Facility context_menu_facility() {
    shell::Facility f("context-menu");
    f.on_window_created = [](shell::AppHandle& app, shell::Window& window) {
        if (window.label() != kMainWindowLabel) return;
        WebKitWebView* view = window.web_view();
        if (view == nullptr) return;
        // The closure owns the MenuSite and deletes it when the handler is disconnected.
        g_signal_connect_data(view, "context-menu", G_CALLBACK(on_context_menu), new MenuSite{app.core()},
                              [](gpointer data, GClosure*) { delete static_cast<MenuSite*>(data); },
                              GConnectFlags(0));
    };
    return f;
}

}  // namespace telvar::app
