/*
 * Expands a constant table of facility commands into a permission set and, for a single call,
 * gathers the scopes that apply to it. build_permission_set turns each row of the table into
 * "plugin:facility|command" keys that share the same terms, then adds the opener's URL patterns as
 * a facility-wide scope. scopes_for works on a finished set and copies nothing: its result holds
 * pointers into the set's maps. The set must therefore outlive each ScopeView taken from it, and
 * its scopes must stay in place meanwhile.
 */
#include "bridge/permission_set.hpp"

#include <initializer_list>

namespace telvar::bridge {

namespace {

// A row holds only views: neither the string_view nor the initializer_list owns what it shows.
// That works for kGrants, whose literals and lists live as long as the program, but a row must not
// be filled from temporary strings.
struct FacilityGrant {
    std::string_view facility;
    std::initializer_list<std::string_view> commands;
};

// Every granted facility command, by facility. A facility absent here (log)
// or a command missing from its row is refused by the gate.
const std::initializer_list<FacilityGrant> kGrants = {
    {"autostart", {"disable", "enable", "is_enabled"}},
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
      "supports_multiple_windows", "trelm_version", "version"}},
    {"deep-link", {"get_current"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
      "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
      "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
      "set_text", "text"}},
    {"notification",
     {"batch", "cancel", "check_permissions", "close", "create_channel", "delete_channel", "get_active",
      "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
      "register_action_types", "register_listener", "remove_active", "request_permission", "show"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
      "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
      "set_visible"}},
    {"unread-count", {"clear_badge", "set_badge"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window-state", {"filename", "restore_state", "save_window_state"}},
    {"window",
     {// default group
      "activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
      "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
      "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
      "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
      "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme",
      "title",
      // single commands
      "close", "hide", "maximize", "minimize", "set_focus", "show", "start_dragging", "toggle_maximize",
      "unmaximize"}},
};

// The opener may hand only web, mail and telephone addresses to the desktop.
const std::initializer_list<std::string_view> kOpenerUrls = {"mailto:*", "tel:*", "http://*", "https://*"};

}  // namespace

// Compiles the pattern from the stored value, after the move, so `v` is no longer read. {"url":
// "tel:*"} fills `url`; a bare string, an object without "url" or {"url": 5} leaves it empty, and
// the entry then carries only its raw value.
ScopeEntry::ScopeEntry(nlohmann::json v) : value(std::move(v)) {
    if (value.is_object()) {
        const auto it = value.find("url");
        if (it != value.end() && it->is_string()) url.emplace(it->get_ref<const std::string&>());
    }
}

PermissionSet build_permission_set() {
    PermissionSet set;
    // One entry serves for all grants: own pages, window label "main", no web-view patterns and no
    // scope key. As no scope is named, scopes_for adds no command scope for these entries.
    const AllowedCommand own_main{OwnOrigin{}, {net::Glob("main")}, {}, std::nullopt};
    for (const auto& grant : kGrants) {
        for (auto command : grant.commands) {
            std::string name = "plugin:";
            name.append(grant.facility).append("|").append(command);
            // The facility "window" and the command "close" give the key "plugin:window|close".
            // The entry is appended to the key's list, so a command listed twice in the table
            // would get two equal entries.
            set.allowed[std::move(name)].push_back(own_main);
        }
    }
    Scope opener;
    // Each pattern is wrapped as {"url": pattern} because the ScopeEntry constructor compiles a
    // glob only from that shape.
    for (auto pattern : kOpenerUrls) opener.allow.emplace_back(nlohmann::json{{"url", pattern}});
    set.facility_scopes.emplace("opener", std::move(opener));
    // The loop above makes only "plugin:" names, so with this flag on the program's own commands
    // would have no entry to pass by.
    set.app_commands_checked = false;
    return set;
}

ScopeView scopes_for(const PermissionSet& set, std::string_view facility,
                     std::span<const AllowedCommand* const> matched) {
    ScopeView view;
    for (const AllowedCommand* entry : matched) {
        if (entry == nullptr || !entry->scope) continue;
        const auto it = set.command_scopes.find(*entry->scope);
        if (it != set.command_scopes.end()) view.command.push_back(&it->second);
    }
    // The transparent comparator of NameMap lets a string_view be looked up without building a
    // string. A facility without a scope leaves the pointer null.
    if (const auto it = set.facility_scopes.find(facility); it != set.facility_scopes.end()) {
        view.facility = &it->second;
    }
    return view;
}

}  // namespace telvar::bridge
