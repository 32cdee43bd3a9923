// The tray icon and its two-item menu: "Open TELVAR" brings the main window
// back, "Quit TELVAR" ends the program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "shell/app.hpp"

namespace telvar::app {

Result<shell::MenuHandle> build_tray_menu(shell::AppHandle& app);
Status<> build_tray_icon(shell::AppHandle& app, shell::MenuHandle menu);

// Application-wide: acts on the item id alone ("quit", "show").
void handle_tray_menu_event(shell::AppHandle& app, const shell::MenuEvent& event);
// A left-button release over the icon shows the main window.
void handle_tray_icon_event(shell::TrayIcon& icon, const shell::TrayIconEvent& event);

// The icon's tooltip: "TELVAR", or "TELVAR (3)" with three unread messages.
std::string tray_tooltip(std::optional<std::uint64_t> unread);

// The unread count the tray icon shows in its tooltip (none: no count), on
// the icon built so far and on the one built later: a count may come before
// the icon does. Any thread.
void show_unread_in_tray(const shell::AppHandle& app, std::optional<std::uint64_t> unread);

}  // namespace telvar::app
