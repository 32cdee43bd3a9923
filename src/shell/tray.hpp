// Menus and tray icons. The shell keeps both until the process ends; the
// program's handlers find the window again by its label on every event.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace telvar::shell {

class AppHandle;

struct MenuItemDesc {
    std::string id;
    std::string text;
    bool enabled = true;
};

struct MenuEvent {
    std::string id;  // the chosen item's id
    // The tray host's activation token for this event, when it passed one.
    std::string activation_token;
};

// Names a menu the shell keeps.
struct MenuHandle {
    std::uint32_t id = 0;
};

struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    enum class Button { Left, Right, Middle };
    enum class ButtonState { Up, Down };
    Kind kind = Kind::Click;
    Button button = Button::Left;
    ButtonState state = ButtonState::Up;
    std::string icon_id;
};

class TrayIcon {
public:
    TrayIcon(AppHandle& app, std::string id) : app_(app), id_(std::move(id)) {}
    AppHandle& app() const { return app_; }
    const std::string& id() const { return id_; }

private:
    AppHandle& app_;
    std::string id_;
};

using MenuEventHandler = std::function<void(AppHandle&, const MenuEvent&)>;
using TrayIconEventHandler = std::function<void(TrayIcon&, const TrayIconEvent&)>;

struct TrayIconDesc {
    std::string id;  // from next_tray_icon_id()
    MenuHandle menu;
    bool menu_on_left_click = true;
    std::vector<std::uint8_t> icon_rgba;  // 32 x 32 RGBA
    std::string tooltip;
    std::string title;
    MenuEventHandler on_menu_event;      // added to the application's menu listeners
    TrayIconEventHandler on_icon_event;  // stored under the icon's id
};

// "<pid>-<n>": n counts the tray icons this process has described, from 1.
std::string next_tray_icon_id();

}  // namespace telvar::shell
