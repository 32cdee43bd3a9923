// The `tray` page facility: further tray icons made by pages, as resources
// of the calling web view. Their ids continue the process's counter after
// the program's own icon; the program's icon is in no page's table, so no
// page command can reach, change or remove it.
//   new {options?: {icon: image rid, menu: menu rid, tooltip, title, showMenuOnLeftClick,
//        iconAsTemplate, tempDirPath}, handler?: channel}                   -> {rid, id}
//   get_by_id {id} -> {rid, id} of an icon this web view made, or null
//   remove_by_id {id} -> null; the icon goes as if its rid were closed
//   set_icon {rid, icon: image rid or null (the program's icon)}
//   set_menu {rid, menu: menu rid or null}
//   set_tooltip {rid, tooltip}, set_title {rid, title}: text or null
//   set_visible {rid, visible}, set_show_menu_on_left_click {rid, onLeft}
//   set_temp_dir_path {rid, path: text or null}: where its icon files go
//   set_icon_as_template {rid, asTemplate}, set_icon_with_as_template {rid, icon, asTemplate}
// A template icon is a notion of other desktops: the flag is accepted and
// kept, and the icon shown as it is. So is the left-click setting: on the
// app-indicator path every click opens the menu. A click a tray host
// reports sends {"type": "Click", "id", "button": "Left" | "Middle" |
// "Right", "buttonState": "Up", "position": {x, y}} to the handler.
#include <map>
#include <mutex>

#include "bridge/resource_table.hpp"
#include "shell/app.hpp"
#include "shell/builtin_facilities.hpp"
#include "shell/image.hpp"
#include "shell/main_thread.hpp"
#include "shell/menu.hpp"
#include "shell/tray/tray_indicator.hpp"

namespace telvar::shell {

namespace {

using bridge::ArgType;
using nlohmann::json;

// Tray hosts show icons of a few dozen pixels; larger images are scaled
// down before they are written out.
constexpr int kMaxTrayIconSide = 256;

// Each icon is an item on the session bus with its own menu and file; a
// chat needs one or two. More than this at once is a page gone wrong.
constexpr std::size_t kMaxPageTrayIcons = 16;

struct PageTrayIcon {
    ~PageTrayIcon() {
        // The indicator lives on the GUI thread.
        if (indicator) run_on_gui([released = std::shared_ptr<TrayIndicator>(std::move(indicator))] {});
    }
    std::string id;
    std::unique_ptr<TrayIndicator> indicator;  // null where no tray can be shown
    std::shared_ptr<MenuNode> menu;            // shown as the icon's menu
    std::shared_ptr<const Image> icon;         // null: the program's icon
    std::string tooltip;
    std::string title;
    bool visible = true;
    bool menu_on_left_click = true;
    bool icon_as_template = false;
    std::optional<std::string> temp_dir;
    std::uint32_t rid = 0;
};

// Which web view made which icon, for the lookups by id.
struct Registry {
    struct Entry {
        std::weak_ptr<PageTrayIcon> icon;
        std::weak_ptr<bridge::ResourceTable> table;
    };
    std::mutex mutex;
    std::map<std::string, Entry, std::less<>> icons;

    // Icons the pages hold now.
    std::size_t live() {
        std::lock_guard lock(mutex);
        std::size_t n = 0;
        for (const auto& [id, entry] : icons) n += entry.icon.expired() ? 0 : 1;
        return n;
    }

    std::shared_ptr<PageTrayIcon> find(std::string_view id, const std::shared_ptr<bridge::ResourceTable>& table) {
        std::lock_guard lock(mutex);
        for (auto it = icons.begin(); it != icons.end();)
            it = it->second.icon.expired() ? icons.erase(it) : std::next(it);
        auto it = icons.find(id);
        if (it == icons.end() || it->second.table.lock() != table) return nullptr;
        auto icon = it->second.icon.lock();
        // Only while the page still holds it.
        auto held = icon ? table->get<PageTrayIcon>(icon->rid) : Result<std::shared_ptr<PageTrayIcon>>(Failure{""});
        return held && held.value() == icon ? icon : nullptr;
    }
};

CommandDef sync(std::vector<bridge::ArgSpec> args, CommandHandler handler) {
    return {std::move(args), false, std::move(handler)};
}

Image program_icon(AppHandle& app) {
    const auto& rgba = app.context().default_icon;
    return Image{kTrayIconSize, kTrayIconSize, std::vector<std::uint8_t>(rgba.begin(), rgba.end())};
}

Image tray_sized(const Image& image) {
    if (image.width <= kMaxTrayIconSide && image.height <= kMaxTrayIconSide) return image;
    const double scale = static_cast<double>(kMaxTrayIconSide) / std::max(image.width, image.height);
    const int width = std::max(1, static_cast<int>(image.width * scale));
    const int height = std::max(1, static_cast<int>(image.height * scale));
    auto source = image_pixbuf(image);
    auto scaled = adopt(gdk_pixbuf_scale_simple(source.get(), width, height, GDK_INTERP_BILINEAR));
    Image out{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
    const int stride = gdk_pixbuf_get_rowstride(scaled.get());
    const guint8* pixels = gdk_pixbuf_read_pixels(scaled.get());
    for (int y = 0; y < height; ++y)
        std::copy_n(pixels + static_cast<std::ptrdiff_t>(stride) * y, static_cast<std::size_t>(width) * 4,
                    out.rgba.begin() + static_cast<std::ptrdiff_t>(y) * width * 4);
    return out;
}

std::shared_ptr<MenuNode> empty_menu() { return MenuNode::create(MenuKind::Menu, {}).value(); }

Result<std::shared_ptr<PageTrayIcon>> icon_of(const PageCommand& call) {
    auto rid = bridge::resource_id_from_json(call.args["rid"]);
    if (!rid) return Failure{rid.error()};
    return call.resources->get<PageTrayIcon>(rid.value());
}

Result<std::shared_ptr<MenuNode>> menu_arg(const PageCommand& call, const json& value) {
    if (value.is_null()) return empty_menu();
    auto rid = bridge::resource_id_from_json(value);
    if (!rid) return Failure{rid.error()};
    auto node = call.resources->get<MenuNode>(rid.value());
    if (!node) return Failure{node.error()};
    if (node.value()->kind() != MenuKind::Menu)
        return Failure{"a tray icon's menu is a Menu, not a " + std::string(menu_kind_name(node.value()->kind()))};
    return node;
}

Result<std::shared_ptr<const Image>> icon_arg(const PageCommand& call, const json& value) {
    if (value.is_null()) return std::shared_ptr<const Image>();
    auto image = image_resource(call, value);
    if (!image) return Failure{image.error()};
    return std::shared_ptr<const Image>(std::make_shared<Image>(tray_sized(*image.value())));
}

Result<std::optional<std::string>> text_arg(const json& value, const char* name) {
    if (value.is_null()) return std::optional<std::string>();
    if (!value.is_string()) return Failure{std::string("invalid tray option `") + name + "`: expected a string"};
    return std::optional<std::string>(value.get<std::string>());
}

// A command on the icon named by `rid`; `fn` returns an error text or
// nothing.
CommandDef on_icon(std::vector<bridge::ArgSpec> extra,
                   std::function<std::optional<std::string>(AppHandle&, PageCommand&, PageTrayIcon&)> fn) {
    std::vector<bridge::ArgSpec> args(extra.size() + 1, bridge::ArgSpec{"rid", ArgType::Any});
    std::copy(extra.begin(), extra.end(), args.begin() + 1);
    return sync(std::move(args), [fn](AppHandle& app, PageCommand& call) {
        auto icon = icon_of(call);
        if (!icon) {
            call.responder.reject(icon.error());
            return;
        }
        if (auto error = fn(app, call, *icon.value()))
            call.responder.reject(*error);
        else
            call.responder.resolve(nullptr);
    });
}

std::optional<std::string> show_icon(AppHandle& app, PageTrayIcon& tray, std::shared_ptr<const Image> icon) {
    const Image fallback = icon ? Image{} : program_icon(app);
    const Image& shown = icon ? *icon : fallback;
    if (tray.indicator) {
        if (auto set = tray.indicator->set_icon(shown.rgba.data(), shown.width, shown.height); !set) return set.error();
    }
    tray.icon = std::move(icon);
    return std::nullopt;
}

void new_icon(AppHandle& app, PageCommand& call, const std::shared_ptr<Registry>& registry) {
    if (registry->live() >= kMaxPageTrayIcons)
        return call.responder.reject("too many tray icons: pages may keep at most " +
                                     std::to_string(kMaxPageTrayIcons) + " at once; remove one first");
    const json options = call.args.value("options", json::object());
    auto tray = std::make_shared<PageTrayIcon>();
    tray->id = next_tray_icon_id();

    auto menu = menu_arg(call, options.value("menu", json()));
    if (!menu) return call.responder.reject(menu.error());
    tray->menu = menu.value();
    auto icon = icon_arg(call, options.value("icon", json()));
    if (!icon) return call.responder.reject(icon.error());
    tray->icon = icon.value();
    for (const char* name : {"tooltip", "title", "tempDirPath"}) {
        auto text = text_arg(options.value(name, json()), name);
        if (!text) return call.responder.reject(text.error());
        if (!text.value()) continue;
        if (std::string_view(name) == "tooltip") tray->tooltip = *text.value();
        if (std::string_view(name) == "title") tray->title = *text.value();
        if (std::string_view(name) == "tempDirPath") {
            auto dir = checked_tray_icon_directory(*text.value());
            if (!dir) return call.responder.reject(dir.error());
            tray->temp_dir = dir.value();
        }
    }
    for (const char* name : {"showMenuOnLeftClick", "menuOnLeftClick", "iconAsTemplate", "visible"}) {
        const json value = options.value(name, json());
        if (value.is_null()) continue;
        if (!value.is_boolean()) return call.responder.reject(std::string("invalid tray option `") + name + "`: expected a boolean");
        if (std::string_view(name) == "iconAsTemplate")
            tray->icon_as_template = value.get<bool>();
        else if (std::string_view(name) == "visible")
            tray->visible = value.get<bool>();
        else
            tray->menu_on_left_click = value.get<bool>();
    }

    const Image fallback = tray->icon ? Image{} : program_icon(app);
    const Image& shown = tray->icon ? *tray->icon : fallback;
    auto indicator = TrayIndicator::create(tray->id, shown.rgba.data(), shown.width, shown.height,
                                           tray->menu->gtk_menu(), tray->temp_dir);
    // Without an app-indicator library the icon exists for the page and is
    // shown nowhere, as the program's own.
    if (!indicator && indicator.error().rfind(kTrayLibraryLoadFailure, 0) != 0)
        return call.responder.reject(std::move(indicator).error());
    if (indicator) {
        tray->indicator = std::move(indicator).value();
        if (!tray->tooltip.empty()) tray->indicator->set_tooltip(tray->tooltip);
        if (!tray->title.empty()) tray->indicator->set_label(tray->title);
        if (!tray->visible) tray->indicator->set_visible(false);
        if (call.args.contains("handler") && !call.args["handler"].is_null()) {
            PageChannel channel = call.channel(call.args["handler"]);
            tray->indicator->on_click([channel, id = tray->id](const IndicatorClick& click) {
                static constexpr const char* kButtons[] = {"Left", "Middle", "Right"};
                channel.send({{"type", "Click"},
                              {"id", id},
                              {"button", kButtons[static_cast<int>(click.button)]},
                              {"buttonState", "Up"},
                              {"position", {{"x", click.x}, {"y", click.y}}}});
            });
        }
    }
    auto rid = call.resources->add(tray);
    if (!rid) return call.responder.reject(rid.error());
    tray->rid = rid.value();
    {
        std::lock_guard lock(registry->mutex);
        registry->icons[tray->id] = {tray, call.resources};
    }
    call.responder.resolve(json{{"rid", tray->rid}, {"id", tray->id}});
}

}  // namespace

Facility tray_facility() {
    Facility f("tray");
    auto registry = std::make_shared<Registry>();
    auto& c = f.commands;
    c["new"] = sync({{"options", ArgType::Object, false}, {"handler", ArgType::Channel, false}},
                    [registry](AppHandle& app, PageCommand& call) { new_icon(app, call, registry); });
    c["get_by_id"] = sync({{"id", ArgType::String}}, [registry](AppHandle&, PageCommand& call) {
        auto icon = registry->find(call.args["id"].get<std::string>(), call.resources);
        call.responder.resolve(icon ? json{{"rid", icon->rid}, {"id", icon->id}} : json(nullptr));
    });
    c["remove_by_id"] = sync({{"id", ArgType::String}}, [registry](AppHandle&, PageCommand& call) {
        const std::string id = call.args["id"].get<std::string>();
        auto icon = registry->find(id, call.resources);
        if (!icon) return call.responder.reject("tray icon " + id + " not found");
        (void)call.resources->close(icon->rid);
        call.responder.resolve(nullptr);
    });
    c["set_icon"] = on_icon({{"icon", ArgType::Any}}, [](AppHandle& app, PageCommand& call, PageTrayIcon& tray) {
        auto icon = icon_arg(call, call.args["icon"]);
        if (!icon) return std::optional<std::string>(icon.error());
        return show_icon(app, tray, icon.value());
    });
    c["set_icon_with_as_template"] = on_icon(
        {{"icon", ArgType::Any}, {"asTemplate", ArgType::Bool}}, [](AppHandle& app, PageCommand& call, PageTrayIcon& tray) {
            auto icon = icon_arg(call, call.args["icon"]);
            if (!icon) return std::optional<std::string>(icon.error());
            tray.icon_as_template = call.args["asTemplate"].get<bool>();
            return show_icon(app, tray, icon.value());
        });
    c["set_icon_as_template"] = on_icon({{"asTemplate", ArgType::Bool}}, [](AppHandle&, PageCommand& call, PageTrayIcon& tray) {
        tray.icon_as_template = call.args["asTemplate"].get<bool>();
        return std::optional<std::string>();
    });
    c["set_menu"] = on_icon({{"menu", ArgType::Any}}, [](AppHandle&, PageCommand& call, PageTrayIcon& tray) {
        auto menu = menu_arg(call, call.args["menu"]);
        if (!menu) return std::optional<std::string>(menu.error());
        tray.menu = menu.value();
        if (tray.indicator) tray.indicator->set_menu(tray.menu->gtk_menu());
        return std::optional<std::string>();
    });
    c["set_tooltip"] = on_icon({{"tooltip", ArgType::Any}}, [](AppHandle&, PageCommand& call, PageTrayIcon& tray) {
        auto text = text_arg(call.args["tooltip"], "tooltip");
        if (!text) return std::optional<std::string>(text.error());
        tray.tooltip = text.value().value_or("");
        if (tray.indicator) tray.indicator->set_tooltip(tray.tooltip);
        return std::optional<std::string>();
    });
    c["set_title"] = on_icon({{"title", ArgType::Any}}, [](AppHandle&, PageCommand& call, PageTrayIcon& tray) {
        auto text = text_arg(call.args["title"], "title");
        if (!text) return std::optional<std::string>(text.error());
        tray.title = text.value().value_or("");
        if (tray.indicator) tray.indicator->set_label(tray.title);
        return std::optional<std::string>();
    });
    c["set_visible"] = on_icon({{"visible", ArgType::Bool}}, [](AppHandle&, PageCommand& call, PageTrayIcon& tray) {
        tray.visible = call.args["visible"].get<bool>();
        if (tray.indicator) tray.indicator->set_visible(tray.visible);
        return std::optional<std::string>();
    });
    c["set_show_menu_on_left_click"] = on_icon({{"onLeft", ArgType::Bool}}, [](AppHandle&, PageCommand& call, PageTrayIcon& tray) {
        tray.menu_on_left_click = call.args["onLeft"].get<bool>();
        return std::optional<std::string>();
    });
    c["set_temp_dir_path"] = on_icon({{"path", ArgType::Any}}, [](AppHandle& app, PageCommand& call, PageTrayIcon& tray) {
        auto text = text_arg(call.args["path"], "path");
        if (!text) return std::optional<std::string>(text.error());
        std::optional<std::string> dir;
        if (text.value()) {
            auto checked = checked_tray_icon_directory(*text.value());
            if (!checked) return std::optional<std::string>(checked.error());
            dir = checked.value();
        }
        tray.temp_dir = dir;
        if (!tray.indicator) return std::optional<std::string>();
        tray.indicator->set_icon_directory(dir);
        // The current icon moves there at once.
        return show_icon(app, tray, tray.icon);
    });
    return f;
}

}  // namespace telvar::shell
