/*
 * Keeps a tree of menu nodes in step with the GTK widgets that display it. create() builds the
 * widgets of one node, insert() and remove_at() change the child list and the GTK menu together,
 * and popup() shows a finished Menu. Parents own their children while children refer back only
 * weakly, and those back links serve the cycle and depth checks. A click takes the same way: the
 * widget's signal reaches activated(), which climbs until a node has a handler. The GTK calls run
 * directly on the calling thread, which must therefore be the GUI thread; release() passes the end
 * of a widget on to it.
 */
#include "shell/menu.hpp"

#include <algorithm>
#include <atomic>

#include "shell/image.hpp"
#include "shell/main_thread.hpp"

namespace telvar::shell {

namespace {

using Kind = MenuError::Kind;

// Folds ASCII letters only and ignores the locale, so accelerator names compare the same
// everywhere.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = g_ascii_tolower(c);
    return out;
}

// The detail is a whole phrase, such as "Separator has no text"; message() only puts "a " in front
// of it.
MenuError wrong_kind(MenuKind kind, std::string_view what) {
    return MenuError(Kind::WrongKind, std::string(menu_kind_name(kind)) + " has no " + std::string(what));
}

// Ids count up from "menu-item-1" and are unique among themselves, but nothing compares them with
// ids given by a caller. The atomic counter lets several threads ask at once.
std::string made_up_id() {
    static std::atomic<std::uint64_t> counter{0};
    return "menu-item-" + std::to_string(++counter);
}

// A widget released on the GUI thread, wherever its last owner lets go.
void release(GtkWidget* widget) {
    if (!widget) return;
    // The node's own reference keeps the widget valid until this runs, so destroy comes first and
    // unref last. Once the GUI queue is closed, a release from another thread is dropped.
    run_on_gui([widget] {
        gtk_widget_destroy(widget);
        g_object_unref(widget);
    });
}

// Signal data for a widget. The reference is weak because the node holds the widget and the widget
// holds this data: a shared pointer would close a circle and the node would never end.
struct Link {
    std::weak_ptr<MenuNode> node;
};

}  // namespace

// Matches exactly, including case: "Submenu" is found, "submenu" gives nullopt. A new kind must be
// added to this list as well as to menu_kind_name().
std::optional<MenuKind> parse_menu_kind(std::string_view name) {
    for (MenuKind kind : {MenuKind::Menu, MenuKind::Submenu, MenuKind::Normal, MenuKind::Check, MenuKind::Icon,
                          MenuKind::Separator})
        if (menu_kind_name(kind) == name) return kind;
    return std::nullopt;
}

std::string_view menu_kind_name(MenuKind kind) {
    switch (kind) {
        case MenuKind::Menu: return "Menu";
        case MenuKind::Submenu: return "Submenu";
        case MenuKind::Normal: return "Normal";
        case MenuKind::Check: return "Check";
        case MenuKind::Icon: return "Icon";
        case MenuKind::Separator: return "Separator";
    }
    return "";
}

// What detail_ holds depends on the kind: an id, a number, a phrase or an already quoted
// accelerator. The code that makes the error and the text here must agree on it.
std::string MenuError::message() const {
    switch (kind_) {
        case Kind::UnknownKind:
            return "unknown menu kind " + detail_ + ": expected Menu, Submenu, Normal, Check, Icon or Separator";
        case Kind::WrongKind: return "a " + detail_;
        case Kind::NotAnItem: return "a menu cannot be an item of another menu; use a Submenu: " + detail_;
        case Kind::AlreadyInMenu: return "the menu item " + detail_ + " is already in a menu; remove it there first";
        case Kind::WouldContainItself: return "the submenu " + detail_ + " cannot contain itself";
        case Kind::NotInMenu: return "the menu item " + detail_ + " is not in this menu";
        case Kind::BadPosition: return "invalid menu position " + detail_;
        case Kind::BadAccelerator: return "invalid accelerator " + detail_;
        case Kind::NoWindow: return "no visible window " + detail_ + " to show the menu in";
        case Kind::TooDeep:
            return "the menu would be too deep: " + detail_ + " levels, at most " + std::to_string(kMaxMenuLevels) +
                   " (a menu and its submenus)";
        case Kind::TooManyItems:
            return "too many menu items: " + detail_ + " in one menu, at most " + std::to_string(kMaxMenuItems);
        case Kind::TooManyNodes:
            return "too many menus and menu items: at most " + std::to_string(kMaxPageMenuNodes) +
                   " at once; close some first";
        case Kind::TooManyMenus:
            return "too many menus: at most " + std::to_string(kMaxPageMenus) +
                   " menus and submenus at once; close some first";
        case Kind::Unsupported: return detail_ + " is not supported on this platform";
    }
    return detail_;
}

// If the accelerator or icon is refused, the half-built node is dropped with the failure, and its
// destructor lets the widgets go.
MenuResult<std::shared_ptr<MenuNode>> MenuNode::create(MenuKind kind, Options options) {
    std::shared_ptr<MenuNode> node(new MenuNode(kind, options.id.empty() ? made_up_id() : std::move(options.id)));
    // Held from here on, so that the charge lasts as long as the node, including when create()
    // fails further down.
    node->charge_ = std::move(options.charge);
    const char* text = options.text.c_str();
    switch (kind) {
        case MenuKind::Menu: node->menu_ = GTK_MENU(gtk_menu_new()); break;
        // A Submenu has two widgets, the item shown in the parent and the menu it opens. A Menu
        // has only menu_, the other kinds only item_; later code tells them apart by which pointer
        // is set.
        case MenuKind::Submenu:
            node->item_ = gtk_menu_item_new_with_label(text);
            node->menu_ = GTK_MENU(gtk_menu_new());
            break;
        case MenuKind::Normal: node->item_ = gtk_menu_item_new_with_label(text); break;
        case MenuKind::Check:
            node->item_ = gtk_check_menu_item_new_with_label(text);
            // Set before the "activate" handler is connected below, so the initial state is not
            // reported as a click.
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(node->item_), options.checked);
            break;
        case MenuKind::Icon:
            // The image menu item is what the tray's menu export knows how
            // to show an icon of.
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            node->item_ = gtk_image_menu_item_new_with_label(text);
            gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(node->item_), TRUE);
            G_GNUC_END_IGNORE_DEPRECATIONS
            break;
        case MenuKind::Separator: node->item_ = gtk_separator_menu_item_new(); break;
    }
    // New widgets may carry only a floating reference. Sinking it gives the node a reference of
    // its own, which keeps the widget alive outside any menu and is given up in the destructor.
    if (node->menu_) g_object_ref_sink(node->menu_);
    if (node->item_) {
        g_object_ref_sink(node->item_);
        if (node->menu_) gtk_menu_item_set_submenu(GTK_MENU_ITEM(node->item_), GTK_WIDGET(node->menu_));
        // GTK widgets start hidden, and a menu leaves hidden items out.
        gtk_widget_show(node->item_);
        gtk_widget_set_sensitive(node->item_, options.enabled);
        // Activating a Submenu merely opens it and a Separator does nothing, so neither reports an
        // event.
        if (kind != MenuKind::Submenu && kind != MenuKind::Separator) {
            g_signal_connect_data(
                node->item_, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                    // The locked pointer also keeps the node alive until activated() returns, even
                    // if the handler drops every other owner.
                    if (auto self = static_cast<Link*>(data)->node.lock()) self->activated();
                }),
                new Link{node}, [](gpointer data, GClosure*) { delete static_cast<Link*>(data); }, GConnectFlags(0));
        }
    } else {
        gtk_widget_set_sensitive(GTK_WIDGET(node->menu_), options.enabled);
    }
    // For a Menu or Separator an accelerator is ignored rather than refused, as is an icon for
    // anything but an Icon item below.
    if (options.accelerator && kind != MenuKind::Menu && kind != MenuKind::Separator) {
        if (auto set = node->set_accelerator(options.accelerator); !set) return Failure{set.error()};
    }
    if (options.icon && kind == MenuKind::Icon) {
        if (auto set = node->set_icon(options.icon); !set) return Failure{set.error()};
    }
    return node;
}

MenuNode::~MenuNode() {
    // Children outlive their menu when the page still holds them: take them
    // out before the menu's widget goes (destroying it would take theirs).
    // Children let go here may end too: a recursion as deep as the menu,
    // which insert() keeps within kMaxMenuLevels.
    for (auto& child : children_) {
        // Removal drops only the menu's reference to the widget; the child's own reference keeps
        // it usable for another menu.
        if (menu_ && child->item_) gtk_container_remove(GTK_CONTAINER(menu_), child->item_);
        child->parent_.reset();
    }
    children_.clear();
    if (item_) {
        if (menu_) {
            // The submenu dies with its item.
            g_object_unref(menu_);
            // Cleared so that the last step does not release the submenu a second time. That step
            // is left for a plain Menu, which has no item.
            menu_ = nullptr;
        }
        release(item_);
    }
    if (menu_) release(GTK_WIDGET(menu_));
}

// Reports a click to the nearest handler: the item's own if it has one, else that of the closest
// menu above. Just one handler runs, and without any the click is lost.
void MenuNode::activated() {
    // Set while set_checked() changes the state, which GTK signals just like a click.
    if (quiet_) return;
    nlohmann::json event{{"id", id_}};
    // GTK flips the check mark before connected handlers run, so this is the new state: clicking
    // an unchecked item sends true.
    if (kind_ == MenuKind::Check) event["checked"] = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item_)) != FALSE;
    for (std::shared_ptr<MenuNode> node = shared_from_this(); node; node = node->parent_.lock()) {
        if (node->handler_) {
            // Copied: the handler may close this very menu.
            auto handler = node->handler_;
            handler(event);
            return;
        }
    }
}

// Climbs from `node` through its parents, and counts a node as above itself. The node must be
// owned by a shared_ptr, as shared_from_this() demands.
bool MenuNode::is_or_is_above(const MenuNode* node) const {
    for (std::shared_ptr<const MenuNode> at = node->shared_from_this(); at; at = at->parent_.lock())
        if (at.get() == this) return true;
    return false;
}

// Counts this node too: 1 for a node without a parent, 2 for a Submenu directly inside a Menu.
std::size_t MenuNode::levels_above() const {
    std::size_t levels = 0;
    for (std::shared_ptr<const MenuNode> at = shared_from_this(); at; at = at->parent_.lock()) ++levels;
    return levels;
}

// Counts levels of containers, this node included: 0 for a plain item, 1 for an empty Submenu, 2
// for a Submenu that holds another.
std::size_t MenuNode::levels_below() const {
    // Level by level rather than recursively: a node not yet in a menu may
    // have been built by a page in any shape the checks allowed.
    std::size_t levels = 0;
    std::vector<const MenuNode*> level;
    if (is_container()) level.push_back(this);
    while (!level.empty()) {
        ++levels;
        std::vector<const MenuNode*> next;
        for (const MenuNode* node : level)
            for (const auto& child : node->children_)
                if (child->is_container()) next.push_back(child.get());
        level = std::move(next);
    }
    return levels;
}

MenuResult<> MenuNode::insert(std::size_t position, const std::vector<std::shared_ptr<MenuNode>>& items) {
    if (!is_container()) return Failure{wrong_kind(kind_, "items")};
    // A position equal to the number of children is allowed and appends.
    if (position > children_.size()) return Failure{MenuError(Kind::BadPosition, std::to_string(position))};
    // Written as a subtraction, which cannot wrap because each insert() leaves the count at or
    // below kMaxMenuItems.
    if (items.size() > kMaxMenuItems - children_.size())
        return Failure{MenuError(Kind::TooManyItems, std::to_string(children_.size() + items.size()))};
    // Every item is checked before the first is added: all or nothing.
    const std::size_t above = levels_above();
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& item = items[i];
        // A Menu has no item_ widget that could be put into another menu.
        if (item->kind_ == MenuKind::Menu) return Failure{MenuError(Kind::NotAnItem, item->id_)};
        // The parents are set only in the second loop, so a repeat within this call has to be
        // looked for: {a, b, a} is refused at i = 2. An item whose former parent is gone counts as
        // free.
        if (!item->parent_.expired() || std::count(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(i), item))
            return Failure{MenuError(Kind::AlreadyInMenu, item->id_)};
        // If A holds B, putting A into B would make the two own each other and send the walks up
        // the parents round forever.
        if (item->is_or_is_above(this)) return Failure{MenuError(Kind::WouldContainItself, item->id_)};
        // `above` includes this menu. Adding a Submenu that holds another (2 levels) to a Submenu
        // directly inside a Menu (2 levels) makes 4.
        if (const std::size_t levels = above + item->levels_below(); levels > kMaxMenuLevels)
            return Failure{MenuError(Kind::TooDeep, std::to_string(levels))};
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& item = items[i];
        // The widget and the child list get the same index, which remove_at() relies on. Inserting
        // x and y at 1 into a, b gives a, x, y, b.
        gtk_menu_shell_insert(GTK_MENU_SHELL(menu_), item->item_, static_cast<gint>(position + i));
        item->parent_ = weak_from_this();
        children_.insert(children_.begin() + static_cast<std::ptrdiff_t>(position + i), item);
    }
    return Ok{};
}

// Looks for this very node among the direct children; one deeper in a submenu gives NotInMenu.
MenuResult<> MenuNode::remove(const std::shared_ptr<MenuNode>& item) {
    if (!is_container()) return Failure{wrong_kind(kind_, "items")};
    auto it = std::find(children_.begin(), children_.end(), item);
    if (it == children_.end()) return Failure{MenuError(Kind::NotInMenu, item->id_)};
    if (auto removed = remove_at(static_cast<std::size_t>(it - children_.begin())); !removed)
        return Failure{removed.error()};
    return Ok{};
}

MenuResult<std::shared_ptr<MenuNode>> MenuNode::remove_at(std::size_t position) {
    if (!is_container()) return Failure{wrong_kind(kind_, "items")};
    if (position >= children_.size()) return Failure{MenuError(Kind::BadPosition, std::to_string(position))};
    // This copy keeps the node alive past the erase, which may drop its last other owner; the
    // caller receives it and may insert it again.
    auto item = children_[position];
    children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(position));
    gtk_container_remove(GTK_CONTAINER(menu_), item->item_);
    item->parent_.reset();
    return item;
}

// The search includes this node itself. If several nodes share an id, the first in menu order
// wins.
std::shared_ptr<MenuNode> MenuNode::find(std::string_view id) {
    // Depth first, in menu order, on a stack of our own.
    std::vector<std::shared_ptr<MenuNode>> pending{shared_from_this()};
    while (!pending.empty()) {
        auto node = std::move(pending.back());
        pending.pop_back();
        if (node->id_ == id) return node;
        // Pushed in reverse because the stack is taken from the back: for children a, b, a and all
        // below it come before b.
        pending.insert(pending.end(), node->children_.rbegin(), node->children_.rend());
    }
    return nullptr;
}

// Null for a Menu, which has no item, and for a Separator, which has no text. Callers turn that
// into WrongKind.
GtkWidget* MenuNode::label_widget() const {
    if (!item_ || kind_ == MenuKind::Separator) return nullptr;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item_));
    return child && GTK_IS_LABEL(child) ? child : nullptr;
}

MenuResult<std::string> MenuNode::text() const {
    GtkWidget* label = label_widget();
    if (!label) return Failure{wrong_kind(kind_, "text")};
    return std::string(gtk_label_get_text(GTK_LABEL(label)));
}

MenuResult<> MenuNode::set_text(const std::string& text) {
    if (!label_widget()) return Failure{wrong_kind(kind_, "text")};
    // Through the item, so that the tray's menu export sees the change.
    gtk_menu_item_set_label(GTK_MENU_ITEM(item_), text.c_str());
    return Ok{};
}

MenuResult<bool> MenuNode::is_enabled() const {
    // For a Submenu the item counts, not the menu it opens. This is the widget's own flag, so an
    // enabled item inside a disabled menu still reads true.
    return gtk_widget_get_sensitive(item_ ? item_ : GTK_WIDGET(menu_)) != FALSE;
}

MenuResult<> MenuNode::set_enabled(bool enabled) {
    gtk_widget_set_sensitive(item_ ? item_ : GTK_WIDGET(menu_), enabled);
    return Ok{};
}

MenuResult<bool> MenuNode::is_checked() const {
    if (kind_ != MenuKind::Check) return Failure{wrong_kind(kind_, "checked state")};
    return gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item_)) != FALSE;
}

MenuResult<> MenuNode::set_checked(bool checked) {
    if (kind_ != MenuKind::Check) return Failure{wrong_kind(kind_, "checked state")};
    // GTK changes the state by activating the item.
    quiet_ = true;
    // The signal is emitted within this call, so quiet_ needs to be set only around it;
    // activated() then returns without telling the handlers.
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item_), checked);
    quiet_ = false;
    return Ok{};
}

// Sets the shortcut drawn beside the text; no key binding is installed here. No value clears it.
MenuResult<> MenuNode::set_accelerator(const std::optional<std::string>& accelerator) {
    GtkWidget* label = label_widget();
    if (!label || !GTK_IS_ACCEL_LABEL(label)) return Failure{wrong_kind(kind_, "accelerator")};
    if (!accelerator) {
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), 0, GdkModifierType(0));
        return Ok{};
    }
    // Parsed before the label is touched, so a bad accelerator leaves the earlier one in place.
    auto parsed = parse_accelerator(*accelerator);
    if (!parsed) return Failure{MenuError(Kind::BadAccelerator, "\"" + *accelerator + "\"")};
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), parsed->first, parsed->second);
    return Ok{};
}

// A null icon removes the present one.
MenuResult<> MenuNode::set_icon(std::shared_ptr<const Image> icon) {
    if (kind_ != MenuKind::Icon) return Failure{wrong_kind(kind_, "icon")};
    GtkWidget* image = nullptr;
    if (icon) {
        auto pixbuf = image_pixbuf(*icon);
        // Menus show icons at menu size, whatever size the page sent.
        int width = 16, height = 16;
        gtk_icon_size_lookup(GTK_ICON_SIZE_MENU, &width, &height);
        auto scaled = adopt(gdk_pixbuf_scale_simple(pixbuf.get(), width, height, GDK_INTERP_BILINEAR));
        // The image widget takes its own reference to the pixbuf, so both local ones may go at the
        // end of the block. If scaling fails, the full-size picture is used.
        image = gtk_image_new_from_pixbuf(scaled ? scaled.get() : pixbuf.get());
    }
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(item_), image);
    G_GNUC_END_IGNORE_DEPRECATIONS
    return Ok{};
}

// `at` is relative to the window. Without it the menu opens at the pointer, or at 0, 0 if the seat
// has none.
MenuResult<> MenuNode::popup(GtkWindow* window, std::optional<std::pair<int, int>> at) {
    if (kind_ != MenuKind::Menu) return Failure{wrong_kind(kind_, "popup; only a Menu pops up")};
    // A window that is null, hidden or not yet realized has no GdkWindow to place the menu in; all
    // three end as NoWindow.
    GdkWindow* gdk = window && gtk_widget_get_visible(GTK_WIDGET(window)) ? gtk_widget_get_window(GTK_WIDGET(window))
                                                                          : nullptr;
    if (!gdk) return Failure{MenuError(Kind::NoWindow, "")};
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    double x = 0, y = 0;
    if (at) {
        x = at->first;
        y = at->second;
    } else if (pointer) {
        gdk_window_get_device_position_double(gdk, pointer, &x, &y, nullptr);
    }
    // Two menus up at once would both hold on, and a click would reach
    // neither; the earlier one goes down.
    static std::weak_ptr<MenuNode> shown;
    // `shown` is weak, so a closed menu is not kept alive by it. Showing the same menu again does
    // not take it down first.
    if (auto earlier = shown.lock(); earlier && earlier.get() != this) gtk_menu_popdown(earlier->menu_);
    shown = weak_from_this();
    // A page call is no input event; GTK wants one to take the pointer and
    // keyboard for the menu, so it gets one made here.
    GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
    // The event owns its window reference and gdk_event_free() gives it up, so an extra one is
    // taken here.
    trigger->button.window = GDK_WINDOW(g_object_ref(gdk));
    trigger->button.send_event = TRUE;
    trigger->button.time = GDK_CURRENT_TIME;
    trigger->button.x = x;
    trigger->button.y = y;
    trigger->button.button = GDK_BUTTON_SECONDARY;
    if (pointer) gdk_event_set_device(trigger, pointer);
    // Both fit an int: the pointer's position, and a page's, which was checked.
    const GdkRectangle rect{static_cast<int>(x), static_cast<int>(y), 1, 1};
    // The menu's top left corner is placed on that of a one-pixel rectangle, which makes the
    // rectangle a point.
    gtk_menu_popup_at_rect(menu_, gdk, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, trigger);
    gdk_event_free(trigger);
    return Ok{};
}

// Reads modifiers and one final key joined by "+", in any case. A key alone, such as "F5", is
// valid; an unknown or empty part makes the whole text invalid.
std::optional<std::pair<guint, GdkModifierType>> parse_accelerator(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        // A "+" separates only after a non-empty part, so it can be the key itself: "Ctrl++" gives
        // "Ctrl" and "+". "Ctrl+" leaves an empty last part and is refused below.
        if (i == text.size() || (text[i] == '+' && i > start)) {
            parts.emplace_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    if (parts.empty() || parts.back().empty()) return std::nullopt;
    guint mods = 0;
    // Every part but the last must be a modifier; naming one twice changes nothing.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string m = lower(parts[i]);
        if (m == "cmdorctrl" || m == "commandorcontrol" || m == "cmdorcontrol" || m == "ctrl" || m == "control")
            mods |= GDK_CONTROL_MASK;
        else if (m == "shift")
            mods |= GDK_SHIFT_MASK;
        else if (m == "alt" || m == "option")
            mods |= GDK_MOD1_MASK;
        else if (m == "super" || m == "cmd" || m == "command" || m == "meta")
            mods |= GDK_SUPER_MASK;
        else
            return std::nullopt;
    }
    const std::string& key = parts.back();
    const std::string name = lower(key);
    struct Named {
        const char* name;
        guint keyval;
    };
    static const Named kNamed[] = {
        {"enter", GDK_KEY_Return}, {"return", GDK_KEY_Return}, {"space", GDK_KEY_space}, {"tab", GDK_KEY_Tab},
        {"escape", GDK_KEY_Escape}, {"esc", GDK_KEY_Escape}, {"backspace", GDK_KEY_BackSpace},
        {"delete", GDK_KEY_Delete}, {"insert", GDK_KEY_Insert}, {"home", GDK_KEY_Home}, {"end", GDK_KEY_End},
        {"pageup", GDK_KEY_Page_Up}, {"pagedown", GDK_KEY_Page_Down}, {"up", GDK_KEY_Up}, {"down", GDK_KEY_Down},
        {"left", GDK_KEY_Left}, {"right", GDK_KEY_Right}, {"plus", GDK_KEY_plus}, {"minus", GDK_KEY_minus},
    };
    // VoidSymbol means not found yet. Named keys are tried first, then single characters, then
    // function keys, each only if the ones before found nothing.
    guint keyval = GDK_KEY_VoidSymbol;
    for (const auto& n : kNamed)
        if (name == n.name) keyval = n.keyval;
    // Letters are lowered, so "Ctrl+A" and "Ctrl+a" are the same key and Shift has to be named.
    if (keyval == GDK_KEY_VoidSymbol && key.size() == 1 && g_ascii_isgraph(key[0]))
        keyval = gdk_unicode_to_keyval(static_cast<guint32>(g_ascii_tolower(key[0])));
    if (keyval == GDK_KEY_VoidSymbol && name.size() >= 2 && name[0] == 'f') {
        const std::string digits = name.substr(1);
        // At most two digits keep stoi() within range. "F12" gives n = 12 and the keyval eleven
        // after F1; "F0" and "F25" find no key.
        if (digits.size() <= 2 && std::all_of(digits.begin(), digits.end(), [](char c) { return g_ascii_isdigit(c) != 0; })) {
            const int n = std::stoi(digits);
            if (n >= 1 && n <= 24) keyval = GDK_KEY_F1 + static_cast<guint>(n - 1);
        }
    }
    if (keyval == GDK_KEY_VoidSymbol) return std::nullopt;
    return std::make_pair(keyval, static_cast<GdkModifierType>(mods));
}

}  // namespace telvar::shell
