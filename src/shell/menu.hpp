// Menus that pages build: menus, submenus and their items on GtkMenu, kept
// as resources of the calling web view. A node holds its widget; a menu or
// submenu holds its children, so an item lives while a menu shows it or the
// page holds its id, and dies with the last of the two. GUI thread only.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "shell/facility.hpp"

namespace telvar::shell {

struct Image;

// Bounds on what a page builds. Levels: a menu with items is one level,
// each submenu below it one more. Eight levels keep a tray menu's layout
// (three D-Bus containers a level) within the bus's nesting limit of 32,
// and every walk over a menu short.
inline constexpr std::size_t kMaxMenuLevels = 8;
inline constexpr std::size_t kMaxMenuItems = 1000;          // in one menu or submenu
inline constexpr std::uint64_t kMaxPageMenuNodes = 10000;   // alive at once for one web view
// Menus and submenus among them: each is a window of its own to GTK, and
// closing one costs GTK a walk over every other.
inline constexpr std::uint64_t kMaxPageMenus = 1000;

enum class MenuKind { Menu, Submenu, Normal, Check, Icon, Separator };

std::optional<MenuKind> parse_menu_kind(std::string_view name);
std::string_view menu_kind_name(MenuKind kind);

class MenuError {
public:
    enum class Kind {
        UnknownKind,      // `new` with a kind that does not exist
        WrongKind,        // a command that the node's kind does not have
        NotAnItem,        // a menu given where an item belongs
        AlreadyInMenu,    // an item that another menu shows already
        WouldContainItself,
        NotInMenu,
        BadPosition,
        BadAccelerator,
        NoWindow,         // popup without a visible window of that label
        TooDeep,          // more than kMaxMenuLevels levels
        TooManyItems,     // more than kMaxMenuItems items in one menu
        TooManyNodes,     // more than kMaxPageMenuNodes menus and items for the page
        TooManyMenus,     // more than kMaxPageMenus menus and submenus for the page
        Unsupported,      // commands of other platforms
    };
    MenuError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind() const { return kind_; }
    std::string message() const;

private:
    Kind kind_;
    std::string detail_;
};

template <class T = Ok>
using MenuResult = Result<T, MenuError>;

class MenuNode : public std::enable_shared_from_this<MenuNode> {
public:
    struct Options {
        std::string id;    // made up when empty
        std::string text;
        bool enabled = true;
        bool checked = false;
        std::optional<std::string> accelerator;
        std::shared_ptr<const Image> icon;
        std::shared_ptr<void> charge;  // held for the node's life (the page's share)
    };
    // What a chosen item tells the page: {"id": item id} plus "checked" for
    // check items.
    using Handler = std::function<void(const nlohmann::json& event)>;

    static MenuResult<std::shared_ptr<MenuNode>> create(MenuKind kind, Options options);
    ~MenuNode();
    MenuNode(const MenuNode&) = delete;
    MenuNode& operator=(const MenuNode&) = delete;

    MenuKind kind() const { return kind_; }
    const std::string& id() const { return id_; }
    bool is_container() const { return kind_ == MenuKind::Menu || kind_ == MenuKind::Submenu; }
    // The GtkMenu of a menu, or the submenu of a submenu; null for items.
    GtkMenu* gtk_menu() const { return menu_; }
    // The menu item widget; null for a menu.
    GtkWidget* gtk_item() const { return item_; }

    // Receives the choices of this item, and of items below it that have no
    // handler of their own.
    void set_handler(Handler handler) { handler_ = std::move(handler); }

    // Containers only.
    const std::vector<std::shared_ptr<MenuNode>>& children() const { return children_; }
    MenuResult<> insert(std::size_t position, const std::vector<std::shared_ptr<MenuNode>>& items);
    MenuResult<> remove(const std::shared_ptr<MenuNode>& item);
    MenuResult<std::shared_ptr<MenuNode>> remove_at(std::size_t position);
    // This node or one below it with that id.
    std::shared_ptr<MenuNode> find(std::string_view id);
    // Levels of containers from this node down: 0 for an item, 1 for a
    // menu of items only.
    std::size_t levels_below() const;

    MenuResult<std::string> text() const;
    MenuResult<> set_text(const std::string& text);
    MenuResult<bool> is_enabled() const;
    MenuResult<> set_enabled(bool enabled);
    MenuResult<bool> is_checked() const;
    // Does not count as a choice: the page hears nothing of its own change.
    MenuResult<> set_checked(bool checked);
    // "CmdOrCtrl+Shift+K" style; nullopt takes it away.
    MenuResult<> set_accelerator(const std::optional<std::string>& accelerator);
    MenuResult<> set_icon(std::shared_ptr<const Image> icon);

    // Pops the menu up in `window` at (x, y) of its area, or at the pointer.
    // One popup at a time: one still open is taken down first.
    MenuResult<> popup(GtkWindow* window, std::optional<std::pair<int, int>> at);

    // Where the page holds this node (set by the facility).
    std::uint32_t rid = 0;

private:
    MenuNode(MenuKind kind, std::string id) : kind_(kind), id_(std::move(id)) {}
    void activated();
    bool is_or_is_above(const MenuNode* node) const;
    std::size_t levels_above() const;
    GtkWidget* label_widget() const;

    MenuKind kind_;
    std::string id_;
    GtkMenu* menu_ = nullptr;     // one reference of ours
    GtkWidget* item_ = nullptr;   // one reference of ours
    std::vector<std::shared_ptr<MenuNode>> children_;
    std::weak_ptr<MenuNode> parent_;
    Handler handler_;
    std::shared_ptr<void> charge_;
    bool quiet_ = false;  // set while the program changes a check item itself
};

// Translates "CmdOrCtrl+Shift+K" into a key and modifiers; nullopt when the
// text is no accelerator.
std::optional<std::pair<guint, GdkModifierType>> parse_accelerator(std::string_view text);

}  // namespace telvar::shell
