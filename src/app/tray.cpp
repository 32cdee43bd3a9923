#include "app/tray.hpp"

#include <atomic>

#include "app/main_window.hpp"
#include "base/project.hpp"

namespace telvar::app {
namespace {

// The program's one count; 0 is none.
std::atomic<std::uint64_t> g_unread_in_tray{0};

}  // namespace

Result<shell::MenuHandle> build_tray_menu(shell::AppHandle& app) {
    return app.create_menu({
        {"show", "Open " + app.context().product_name, true},
        {"quit", "Quit " + app.context().product_name, true},
    });
}

Status<> build_tray_icon(shell::AppHandle& app, shell::MenuHandle menu) {
    shell::TrayIconDesc desc;
    desc.id = shell::next_tray_icon_id();
    desc.menu = menu;
    desc.menu_on_left_click = false;
    const auto& icon = app.context().default_icon;
    desc.icon_rgba.assign(icon.begin(), icon.end());
    desc.tooltip = tray_tooltip(g_unread_in_tray.load());
    desc.on_menu_event = handle_tray_menu_event;
    desc.on_icon_event = handle_tray_icon_event;
    return app.build_tray_icon(std::move(desc));
}

void handle_tray_menu_event(shell::AppHandle& app, const shell::MenuEvent& event) {
    if (event.id == "quit")
        app.exit(0);
    else if (event.id == "show")
        present_main_window(app, event.activation_token);
}

void handle_tray_icon_event(shell::TrayIcon& icon, const shell::TrayIconEvent& event) {
    using E = shell::TrayIconEvent;
    if (event.kind == E::Kind::Click && event.button == E::Button::Left && event.state == E::ButtonState::Up)
        show_main_window(icon.app());
}

std::string tray_tooltip(std::optional<std::uint64_t> unread) {
    std::string text(project::kProductName);
    if (unread && *unread > 0) text += " (" + std::to_string(*unread) + ")";
    return text;
}

void show_unread_in_tray(const shell::AppHandle& app, std::optional<std::uint64_t> unread) {
    g_unread_in_tray = unread.value_or(0);
    app.set_tray_tooltip(tray_tooltip(unread));
}

}  // namespace telvar::app
