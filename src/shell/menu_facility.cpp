// The `menu` page facility: menus, submenus and items as resources of the
// calling web view, shown as popups in its window or as a tray icon's menu.
// A node travels as {rid, id, kind}; commands take its `rid`.
//   new            {kind, options?: {id, text, enabled, checked, accelerator, icon: image rid,
//                   items: [rid]}, handler?: channel}                          -> {rid, id, kind}
//   create_default {handler?}      a menu with an Edit submenu acting on the page -> {rid, id, kind}
//   append / prepend {rid, items: rid | [rid]}; insert {rid, items, position}
//   remove {rid, item: rid}; remove_at {rid, position} -> the removed {rid, id, kind}
//   items {rid} -> [{rid, id, kind}]; get {rid, id} -> {rid, id, kind} or null
//   text / set_text, is_enabled / set_enabled, is_checked / set_checked,
//   set_accelerator {rid, accelerator: text or null}, set_icon {rid, icon: image rid or null}
//   popup {rid, at?: {x, y}}   in the calling window, at the pointer when `at` is absent
// A chosen item sends {"id": item id} (and "checked" for check items) to its
// own handler channel, or else to the nearest menu above it that has one.
#include <webkit2/webkit2.h>

#include "bridge/numbers.hpp"
#include "bridge/resource_table.hpp"
#include "shell/app.hpp"
#include "shell/builtin_facilities.hpp"
#include "shell/image.hpp"
#include "shell/menu.hpp"
#include "shell/page_quota.hpp"

namespace telvar::shell {

namespace {

using bridge::ArgType;
using nlohmann::json;

// Builds the definition of each command in this facility, those from on_node and unsupported
// included. The handlers given to it settle call.responder themselves on each path.
CommandDef sync(std::vector<bridge::ArgSpec> args, CommandHandler handler) {
    return {std::move(args), false, std::move(handler)};
}

// Fails either because the value is no resource id or because the table has no MenuNode to give
// for it. The shared_ptr it returns keeps the node alive for the caller, even if the page's own
// hold on it ends.
Result<std::shared_ptr<MenuNode>> node_of(const PageCommand& call, const json& rid_value) {
    auto rid = bridge::resource_id_from_json(rid_value);
    if (!rid) return Failure{rid.error()};
    return call.resources->get<MenuNode>(rid.value());
}

// The page's handle on a node: the id it holds it by, or a new one when it
// has closed that (a child it made and let go, found again in a menu).
json ref_of(const PageCommand& call, const std::shared_ptr<MenuNode>& node) {
    // The lookup alone is not enough: node->rid is 0 for a node never added, and a rid the page
    // has closed might name something else. Only a hit on this very node lets the old rid be used
    // again.
    auto held = call.resources->get<MenuNode>(node->rid);
    if (!held || held.value() != node) {
        auto rid = call.resources->add(node);
        if (rid) node->rid = rid.value();
    }
    return {{"rid", node->rid}, {"id", node->id()}, {"kind", menu_kind_name(node->kind())}};
}

// Adds without looking for an earlier handle, so it is meant for nodes just created; for a node
// that the page may hold already, ref_of avoids a second entry. Unlike ref_of, it reports a failed
// add to the caller.
Result<json> add_node(const PageCommand& call, const std::shared_ptr<MenuNode>& node) {
    auto rid = call.resources->add(node);
    if (!rid) return Failure{rid.error()};
    node->rid = rid.value();
    return json{{"rid", node->rid}, {"id", node->id()}, {"kind", menu_kind_name(node->kind())}};
}

// `items` as one rid, an array of rids, or of {rid} objects.
Result<std::vector<std::shared_ptr<MenuNode>>> items_of(const PageCommand& call, const json& value) {
    std::vector<std::shared_ptr<MenuNode>> items;
    // A lone value is wrapped so that one loop serves every form: 5 becomes [5], and {"rid": 5}
    // becomes [{"rid": 5}]. An empty array gives an empty list, not a failure.
    const json list = value.is_array() ? value : json::array({value});
    for (const auto& entry : list) {
        // An object without a `rid` yields null here, which goes to node_of like any other value.
        // Arrays inside the array are not flattened.
        auto node = node_of(call, entry.is_object() ? entry.value("rid", json()) : entry);
        // One bad entry drops the whole list. Callers insert only after this returns, so a failed
        // lookup leaves the menu as it was.
        if (!node) return Failure{node.error()};
        items.push_back(std::move(node).value());
    }
    return items;
}

// The page's share for a new node; a failure when it has used up its own.
MenuResult<std::shared_ptr<void>> charge(const PageCommand& call, MenuKind kind) {
    // The share is an owning pointer: whoever holds it keeps the count up, and
    // MenuNode::Options::charge ties it to the node's life.
    const auto quota = PageQuota::of(call.resources);
    auto node = quota->take(PageQuota::Counter::MenuNodes, 1, kMaxPageMenuNodes);
    if (!node) return Failure{MenuError(MenuError::Kind::TooManyNodes, "")};
    // Items count only as nodes. A submenu counts twice, as one of the 10000 nodes and as one of
    // the 1000 menus.
    if (kind != MenuKind::Menu && kind != MenuKind::Submenu) return node;
    // When this second share is refused, `node` goes out of scope on return and the first share
    // goes back with it, so a refusal costs the page nothing.
    auto menu = quota->take(PageQuota::Counter::Menus, 1, kMaxPageMenus);
    if (!menu) return Failure{MenuError(MenuError::Kind::TooManyMenus, "")};
    // Options has a single charge slot, so both shares are put in one pair behind one pointer and
    // are given up together.
    return std::shared_ptr<void>(std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>>(
        std::move(node), std::move(menu)));
}

// With no handler given, the node stays without one, and its choices go to the nearest menu above
// that has one.
void connect_handler(PageCommand& call, MenuNode& node) {
    if (!call.args.contains("handler") || call.args["handler"].is_null()) return;
    PageChannel channel = call.channel(call.args["handler"]);
    // The channel is captured by value because the handler stays with the node long after this
    // call has ended.
    if (channel) node.set_handler([channel](const json& event) { channel.send(event); });
}

// Settles the call from a node's result: an error becomes its message, success without a value
// becomes null, and a value is converted to JSON.
template <class T>
void answer(PageCommand& call, const MenuResult<T>& result) {
    if (!result) {
        call.responder.reject(result.error().message());
        return;
    }
    // The branch not taken is never instantiated, so Ok needs no conversion to JSON.
    if constexpr (std::is_same_v<T, Ok>)
        call.responder.resolve(nullptr);
    else
        call.responder.resolve(json(result.value()));
}

// A command on the node named by `rid`.
CommandDef on_node(std::vector<bridge::ArgSpec> args,
                   std::function<void(PageCommand&, const std::shared_ptr<MenuNode>&)> fn) {
    // Every slot starts as the `rid` spec, then all but the first are overwritten with args. For
    // `insert` that makes three slots, which end up as rid, items, position.
    std::vector<bridge::ArgSpec> all(args.size() + 1, bridge::ArgSpec{"rid", ArgType::Any});
    std::copy(args.begin(), args.end(), all.begin() + 1);
    return sync(std::move(all), [fn](AppHandle&, PageCommand& call) {
        // This local result owns a reference while fn runs, so the node can't die in the middle of
        // its own command.
        auto node = node_of(call, call.args["rid"]);
        if (!node) {
            call.responder.reject(node.error());
            return;
        }
        fn(call, node.value());
    });
}

// Accepts whole numbers from zero up; -1 and 2.5 give nullopt. There is no upper bound here: a
// position past the end is left to the node's insert and remove_at.
std::optional<std::size_t> position_of(const json& value) {
    if (value.is_number_unsigned()) return value.get<std::size_t>();
    // is_number_integer is also true for unsigned values, but those have returned above, so only
    // signed ones get here and need the test against zero.
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::size_t>(value.get<std::int64_t>());
    return std::nullopt;
}

// Checks and lookups come first, then the charge, the node, its children, its handler and last its
// place in the resource table. A call refused before the last step therefore leaves no handle
// behind, and a node already made dies on return and gives its share back.
void new_node(PageCommand& call) {
    const std::string kind_name = call.args["kind"].get<std::string>();
    auto kind = parse_menu_kind(kind_name);
    if (!kind) {
        call.responder.reject(MenuError(MenuError::Kind::UnknownKind, "\"" + kind_name + "\"").message());
        return;
    }
    // Absent options become an empty object, so the code below needs no separate case. The object
    // is const, and operator[] on a const json with a missing key is undefined, which is why each
    // read below asks contains first.
    const json options = call.args.value("options", json::object());
    if (!options.is_object()) {
        call.responder.reject("invalid menu options: expected an object");
        return;
    }
    MenuNode::Options o;
    // False only for a value of the wrong type. Absent and null both leave `out` alone, so the
    // default in MenuNode::Options stands.
    auto text_field = [&](const char* name, std::string& out) {
        if (options.contains(name) && !options[name].is_string() && !options[name].is_null()) return false;
        if (options.contains(name) && options[name].is_string()) out = options[name].get<std::string>();
        return true;
    };
    // Same rule as text_field: {"enabled": null} keeps the default true, while {"enabled": 1} is
    // refused.
    auto bool_field = [&](const char* name, bool& out) {
        if (options.contains(name) && !options[name].is_boolean() && !options[name].is_null()) return false;
        if (options.contains(name) && options[name].is_boolean()) out = options[name].get<bool>();
        return true;
    };
    // A first pass that only checks types and throws the values away. It covers the accelerator
    // too, which is read separately below.
    for (const char* name : {"id", "text", "accelerator"}) {
        std::string ignored;
        if (!text_field(name, ignored)) {
            call.responder.reject(std::string("invalid menu option `") + name + "`: expected a string");
            return;
        }
    }
    for (const char* name : {"enabled", "checked"}) {
        bool ignored = false;
        if (!bool_field(name, ignored)) {
            call.responder.reject(std::string("invalid menu option `") + name + "`: expected a boolean");
            return;
        }
    }
    // These calls can't return false after the checks above, so their results are not looked at.
    text_field("id", o.id);
    text_field("text", o.text);
    bool_field("enabled", o.enabled);
    bool_field("checked", o.checked);
    // Read apart from the other texts because its field is optional: an empty string is passed on
    // as a string, while null or absent stays nullopt.
    if (options.contains("accelerator") && options["accelerator"].is_string())
        o.accelerator = options["accelerator"].get<std::string>();
    if (options.contains("icon") && !options["icon"].is_null()) {
        auto icon = image_resource(call, options["icon"]);
        if (!icon) {
            call.responder.reject(icon.error());
            return;
        }
        o.icon = icon.value();
    }
    // Looked up for any kind; whether this kind may hold items is left to insert.
    std::vector<std::shared_ptr<MenuNode>> items;
    if (options.contains("items") && !options["items"].is_null()) {
        auto found = items_of(call, options["items"]);
        if (!found) {
            call.responder.reject(found.error());
            return;
        }
        items = std::move(found).value();
    }
    // Taken before create, so a page at its limit gets no further widgets.
    auto charged = charge(call, *kind);
    if (!charged) {
        call.responder.reject(charged.error().message());
        return;
    }
    // From here the share belongs to the options and then to the node, so it is released if create
    // fails.
    o.charge = std::move(charged).value();
    auto node = MenuNode::create(*kind, std::move(o));
    if (!node) {
        call.responder.reject(node.error().message());
        return;
    }
    // An empty list skips insert altogether, so `items: []` is accepted even for a kind that holds
    // no items.
    if (!items.empty()) {
        if (auto added = node.value()->insert(0, items); !added) {
            call.responder.reject(added.error().message());
            return;
        }
    }
    // Connected before the page learns the rid, so no choice can come before its handler.
    connect_handler(call, *node.value());
    auto ref = add_node(call, node.value());
    if (ref)
        call.responder.resolve(ref.value());
    else
        call.responder.reject(ref.error());
}

// The usual editing commands, acting on the page of the window that made
// the menu (a frameless window has no menu bar to carry them).
void create_default(AppHandle& app, PageCommand& call) {
    // Keeps the first refusal only. Building goes on uncharged to the end and everything is then
    // dropped, which spares each step a failure path. The menu needs nine nodes: with 9995 alive,
    // the fifth, the separator, fills the limit and "cut" is refused.
    std::optional<MenuError> refused;
    auto make = [&](MenuKind kind, MenuNode::Options options) {
        auto charged = charge(call, kind);
        if (charged)
            options.charge = std::move(charged).value();
        else if (!refused)
            refused = charged.error();
        // value() presumes that create succeeds, so the texts and accelerators in `entries` must
        // be ones that it accepts.
        return MenuNode::create(kind, std::move(options)).value();
    };
    auto menu = make(MenuKind::Menu, {});
    MenuNode::Options edit_options;
    edit_options.id = "edit";
    edit_options.text = "Edit";
    auto edit = make(MenuKind::Submenu, std::move(edit_options));
    // A null command marks a separator.
    struct Entry {
        const char* id;
        const char* text;
        const char* accelerator;
        const char* command;
    };
    const Entry entries[] = {
        {"undo", "Undo", "CmdOrCtrl+Z", WEBKIT_EDITING_COMMAND_UNDO},
        {"redo", "Redo", "CmdOrCtrl+Shift+Z", WEBKIT_EDITING_COMMAND_REDO},
        {"separator", "", nullptr, nullptr},
        {"cut", "Cut", "CmdOrCtrl+X", WEBKIT_EDITING_COMMAND_CUT},
        {"copy", "Copy", "CmdOrCtrl+C", WEBKIT_EDITING_COMMAND_COPY},
        {"paste", "Paste", "CmdOrCtrl+V", WEBKIT_EDITING_COMMAND_PASTE},
        {"select_all", "Select All", "CmdOrCtrl+A", WEBKIT_EDITING_COMMAND_SELECT_ALL},
    };
    std::vector<std::shared_ptr<MenuNode>> items;
    // Weak, because the item handlers below keep a copy and a menu must not hold the application
    // core alive.
    const std::weak_ptr<Core> core = app.core();
    for (const Entry& e : entries) {
        // The separator gets empty options, so the id in its row is not used and one is made up.
        // Skipping the rest also keeps its null accelerator from reaching std::string, where null
        // is undefined.
        if (!e.command) {
            items.push_back(make(MenuKind::Separator, {}));
            continue;
        }
        MenuNode::Options options;
        options.id = e.id;
        options.text = e.text;
        options.accelerator = e.accelerator;
        auto item = make(MenuKind::Normal, std::move(options));
        // The window is sought by label when the item is chosen, not now, so a choice made after
        // the window has gone does nothing. The captures are copies because the call is over by
        // then.
        item->set_handler([core, label = call.window_label, command = std::string(e.command)](const json&) {
            auto owner = core.lock();
            if (!owner) return;
            if (auto window = AppHandle(owner).get_window(label))
                if (WebKitWebView* view = window->web_view())
                    webkit_web_view_execute_editing_command(view, command.c_str());
        });
        items.push_back(std::move(item));
    }
    // Tested before anything enters the resource table: on refusal the local pointers are the only
    // owners, and the nodes and their shares go when they do.
    if (refused) {
        call.responder.reject(refused->message());
        return;
    }
    (void)edit->insert(0, items);
    (void)menu->insert(0, {edit});
    // The editing items have handlers of their own, so their choices don't reach this channel. It
    // hears items without a handler that the page adds later.
    connect_handler(call, *menu);
    for (auto& node : items) (void)add_node(call, node);
    (void)add_node(call, edit);
    // Only the menu's own handle decides the answer. A child whose add failed above still hangs in
    // the menu, and ref_of tries again when the page lists or finds it.
    auto ref = add_node(call, menu);
    if (ref)
        call.responder.resolve(ref.value());
    else
        call.responder.reject(ref.error());
}

// Shared by append, prepend and insert; no position means the end.
void insert_items(PageCommand& call, const std::shared_ptr<MenuNode>& node, std::optional<std::size_t> position) {
    auto items = items_of(call, call.args["items"]);
    if (!items) {
        call.responder.reject(items.error());
        return;
    }
    // Read at the moment of insertion: appending to a menu of three items inserts at 3.
    const std::size_t at = position ? *position : node->children().size();
    answer(call, node->insert(at, items.value()));
}

// The name is captured by value, since the command outlives the loop that registers it. It takes
// no arguments and always rejects.
CommandDef unsupported(const std::string& name) {
    return sync({}, [name](AppHandle&, PageCommand& call) {
        call.responder.reject(MenuError(MenuError::Kind::Unsupported, name).message());
    });
}

}  // namespace

Facility menu_facility() {
    Facility f("menu");
    auto& c = f.commands;
    c["new"] = sync({{"kind", ArgType::String}, {"options", ArgType::Object, false}, {"handler", ArgType::Channel, false}},
                    [](AppHandle&, PageCommand& call) { new_node(call); });
    c["create_default"] = sync({{"handler", ArgType::Channel, false}}, create_default);
    c["append"] = on_node({{"items", ArgType::Any}},
                          [](PageCommand& call, const auto& node) { insert_items(call, node, std::nullopt); });
    c["prepend"] = on_node({{"items", ArgType::Any}},
                           [](PageCommand& call, const auto& node) { insert_items(call, node, std::size_t{0}); });
    c["insert"] = on_node({{"items", ArgType::Any}, {"position", ArgType::Integer}}, [](PageCommand& call, const auto& node) {
        // Checked before the items are looked up, so a bad position is the error reported when
        // both are wrong.
        auto position = position_of(call.args["position"]);
        if (!position) {
            call.responder.reject(MenuError(MenuError::Kind::BadPosition, call.args["position"].dump()).message());
            return;
        }
        insert_items(call, node, position);
    });
    c["remove"] = on_node({{"item", ArgType::Any}}, [](PageCommand& call, const auto& node) {
        // The item must be named by a rid the page still holds. One whose handle was closed can be
        // taken out with remove_at, or given a new handle by get or items first.
        auto item = node_of(call, call.args["item"]);
        if (!item) {
            call.responder.reject(item.error());
            return;
        }
        answer(call, node->remove(item.value()));
    });
    c["remove_at"] = on_node({{"position", ArgType::Integer}}, [](PageCommand& call, const auto& node) {
        auto position = position_of(call.args["position"]);
        // A bad position is turned into the same result type that remove_at returns, so both
        // failures share the one reject below.
        auto removed = position ? node->remove_at(*position)
                                : MenuResult<std::shared_ptr<MenuNode>>(Failure{MenuError(
                                      MenuError::Kind::BadPosition, call.args["position"].dump())});
        if (!removed) {
            call.responder.reject(removed.error().message());
            return;
        }
        // The menu has let go of the item by now. If the page had closed its handle too, the new
        // one made by ref_of is what keeps the item alive past this command.
        call.responder.resolve(ref_of(call, removed.value()));
    });
    c["items"] = on_node({}, [](PageCommand& call, const auto& node) {
        // Refused outright, so that an item is not mistaken for an empty menu.
        if (!node->is_container()) {
            call.responder.reject(MenuError(MenuError::Kind::WrongKind,
                                            std::string(menu_kind_name(node->kind())) + " has no items")
                                      .message());
            return;
        }
        json all = json::array();
        // Listing can add handles: a child the page had closed becomes held again and then
        // outlives its removal from the menu until the page closes it.
        for (const auto& child : node->children()) all.push_back(ref_of(call, child));
        call.responder.resolve(all);
    });
    c["get"] = on_node({{"id", ArgType::String}}, [](PageCommand& call, const auto& node) {
        // The search includes the node itself, so asking a menu for its own id returns that menu.
        // No match is answered with null, not with a failure.
        auto found = node->find(call.args["id"].template get<std::string>());
        call.responder.resolve(found ? ref_of(call, found) : json(nullptr));
    });
    c["text"] = on_node({}, [](PageCommand& call, const auto& node) { answer(call, node->text()); });
    c["set_text"] = on_node({{"text", ArgType::String}}, [](PageCommand& call, const auto& node) {
        answer(call, node->set_text(call.args["text"].template get<std::string>()));
    });
    c["is_enabled"] = on_node({}, [](PageCommand& call, const auto& node) { answer(call, node->is_enabled()); });
    c["set_enabled"] = on_node({{"enabled", ArgType::Bool}}, [](PageCommand& call, const auto& node) {
        answer(call, node->set_enabled(call.args["enabled"].template get<bool>()));
    });
    c["is_checked"] = on_node({}, [](PageCommand& call, const auto& node) { answer(call, node->is_checked()); });
    c["set_checked"] = on_node({{"checked", ArgType::Bool}}, [](PageCommand& call, const auto& node) {
        answer(call, node->set_checked(call.args["checked"].template get<bool>()));
    });
    c["set_accelerator"] = on_node({{"accelerator", ArgType::Any}}, [](PageCommand& call, const auto& node) {
        // The argument is declared as Any because null has a meaning here, so the type is tested
        // by hand: 5 is refused as a bad accelerator, and null takes the accelerator away.
        const json& value = call.args["accelerator"];
        if (!value.is_null() && !value.is_string()) {
            call.responder.reject(MenuError(MenuError::Kind::BadAccelerator, value.dump()).message());
            return;
        }
        answer(call, node->set_accelerator(value.is_null() ? std::nullopt
                                                           : std::optional<std::string>(value.get<std::string>())));
    });
    c["set_icon"] = on_node({{"icon", ArgType::Any}}, [](PageCommand& call, const auto& node) {
        // Stays empty when the page sends null, and set_icon is then called with no image.
        std::shared_ptr<const Image> icon;
        if (!call.args["icon"].is_null()) {
            auto image = image_resource(call, call.args["icon"]);
            if (!image) {
                call.responder.reject(image.error());
                return;
            }
            icon = image.value();
        }
        answer(call, node->set_icon(std::move(icon)));
    });
    // Built on sync and not on_node because it needs the AppHandle to find the window, which
    // on_node does not pass on; hence the node lookup of its own.
    c["popup"] = sync({{"rid", ArgType::Any}, {"at", ArgType::Object, false}}, [](AppHandle& app, PageCommand& call) {
        auto node = node_of(call, call.args["rid"]);
        if (!node) {
            call.responder.reject(node.error());
            return;
        }
        std::optional<std::pair<int, int>> at;
        if (call.args.contains("at") && call.args["at"].is_object()) {
            const json& p = call.args["at"];
            // A missing coordinate reads as null, so it fails this test with the same message as a
            // text would. Both must be present: there is no default for one of them.
            if (!p.value("x", json()).is_number() || !p.value("y", json()).is_number()) {
                call.responder.reject("invalid popup position: expected {x, y} numbers");
                return;
            }
            // Both are read before either is tested; when both are out of range, the error for x
            // is reported.
            auto x = bridge::int_argument("popup", p, "x", bridge::kCoordinateRange);
            auto y = bridge::int_argument("popup", p, "y", bridge::kCoordinateRange);
            if (!x || !y) {
                call.responder.reject(!x ? x.error() : y.error());
                return;
            }
            at = std::make_pair(x.value(), y.value());
        }
        // Only a menu pops up; anything else is refused before a window is sought.
        std::optional<Window> window;
        if (node.value()->kind() == MenuKind::Menu) window = app.get_window(call.window_label);
        // Null when the node is no menu or the window is not found; popup turns that into the
        // fitting error.
        GtkWindow* gtk = window ? window->gtk_window() : nullptr;
        auto shown = node.value()->popup(gtk, at);
        // popup knows the window only as a pointer, so the error is made again here with the label
        // of the calling window.
        if (!shown && shown.error().kind() == MenuError::Kind::NoWindow) {
            call.responder.reject(MenuError(MenuError::Kind::NoWindow, call.window_label).message());
            return;
        }
        answer(call, shown);
    });
    // Application, help and window menus belong to other desktops; the
    // frameless main window has no menu bar either.
    for (const char* name : {"set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_windows_menu_for_nsapp",
                             "set_as_window_menu"})
        c[name] = unsupported(name);
    return f;
}

}  // namespace telvar::shell
