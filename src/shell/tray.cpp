#include "shell/tray.hpp"

#include <cstdio>

#include "shell/core.hpp"
#include "shell/main_thread.hpp"
#include "shell/tray/tray_indicator.hpp"

namespace telvar::shell {

std::string next_tray_icon_id() { return next_tray_id(); }

namespace {

struct ItemData {
    std::weak_ptr<Core> core;
    std::string id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
    auto* item = static_cast<ItemData*>(data);
    auto core = item->core.lock();
    if (!core) return;
    AppHandle app = core->handle();
    MenuEvent event{item->id, {}};
    for (auto& icon : core->tray_icons)
        if (auto token = icon->take_activation_token(); !token.empty()) event.activation_token = std::move(token);
    // Copy: a listener may add listeners.
    auto listeners = core->menu_listeners;
    for (auto& listener : listeners) listener(app, event);
}

}  // namespace

Result<MenuHandle> AppHandle::create_menu(const std::vector<MenuItemDesc>& items) const {
    if (!on_gui_thread()) return Failure{std::string("menus are created on the GUI thread")};
    GtkWidget* menu = gtk_menu_new();
    g_object_ref_sink(menu);
    for (const auto& desc : items) {
        GtkWidget* item = gtk_menu_item_new_with_label(desc.text.c_str());
        gtk_widget_set_sensitive(item, desc.enabled);
        g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate), new ItemData{core_, desc.id},
                              [](gpointer data, GClosure*) { delete static_cast<ItemData*>(data); },
                              GConnectFlags(0));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        gtk_widget_show(item);
    }
    const std::uint32_t id = static_cast<std::uint32_t>(core_->menus.size() + 1);
    core_->menus.emplace(id, GTK_MENU(menu));
    return MenuHandle{id};
}

Status<> AppHandle::build_tray_icon(TrayIconDesc desc) const {
    if (!on_gui_thread()) return Failure{std::string("tray icons are built on the GUI thread")};
    auto menu = core_->menus.find(desc.menu.id);
    if (menu == core_->menus.end()) return Failure{std::string("unknown menu for the tray icon")};
    if (desc.icon_rgba.size() != static_cast<std::size_t>(kTrayIconSize) * kTrayIconSize * 4)
        return Failure{std::string("a tray icon image is 32 x 32 RGBA")};
    // The app-indicator path has no text beside the icon and reports no
    // icon events; the menu is how the user reaches the program.
    auto indicator = TrayIndicator::create(desc.id, desc.icon_rgba.data(), menu->second);
    // Without the library, or without a place for the icon's file, the
    // program runs on without an icon; anything else is a fault.
    const auto runs_on = [](const std::string& error) {
        return error.rfind(kTrayLibraryLoadFailure, 0) == 0 || error.rfind(kTrayIconFileFailure, 0) == 0;
    };
    if (!indicator && !runs_on(indicator.error())) return Failure{std::move(indicator).error()};
    // The menu's listeners belong to the application, with or without an icon.
    if (desc.on_menu_event) core_->menu_listeners.push_back(std::move(desc.on_menu_event));
    if (!indicator) {
        // No tray on this desktop: the program runs on, and a second start
        // still brings the window back.
        std::fprintf(stderr, "%s\n", indicator.error().c_str());
        return Ok{};
    }
    if (desc.on_icon_event) core_->tray_icon_handlers.emplace(desc.id, std::move(desc.on_icon_event));
    indicator.value()->set_tooltip(desc.tooltip);
    core_->tray_icons.push_back(std::move(indicator.value()));
    if (!core_->tray_host) {
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        core_->tray_host = std::make_unique<TrayHostWatch>(bus);
        if (bus != nullptr) g_object_unref(bus);
    }
    return Ok{};
}

bool AppHandle::tray_host_known() const {
    return on_gui_thread() && core_->tray_host && core_->tray_host->answered();
}

bool AppHandle::tray_host_present() const {
    return on_gui_thread() && !core_->tray_icons.empty() && core_->tray_host && core_->tray_host->host_present();
}

}  // namespace telvar::shell

namespace telvar::shell {

void AppHandle::set_tray_tooltip(std::string text) const {
    run_on_gui([weak = std::weak_ptr<Core>(core_), text = std::move(text)] {
        if (auto core = weak.lock())
            for (auto& icon : core->tray_icons) icon->set_tooltip(text);
    });
}

}  // namespace telvar::shell
