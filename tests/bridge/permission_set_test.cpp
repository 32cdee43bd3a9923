/*
 * Checks the permission set that build_permission_set returns, building a fresh one in each test
 * so that no test sees another's changes. The command names are compared with a hand-written table
 * in both directions, then every entry is checked for origin, window and scope. The remaining
 * tests cover the URL patterns of the opener scope and the way scopes_for turns matched entries
 * into a view. That view points into the set it was given, so the set has to stay alive and in
 * place while the view is used.
 */
#include "bridge/permission_set.hpp"

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace telvar::bridge {
namespace {

// The grants as the product's permission table lists them, facility by
// facility, written independently of the source so a slip in either shows.
const std::vector<std::pair<std::string, std::string>> kExpectedGrants = {
    {"app", "bundle_type, identifier, name, register_listener, remove_listener, supports_multiple_windows, "
            "trelm_version, version"},
    {"autostart", "disable, enable, is_enabled"},
    {"deep-link", "get_current"},
    {"event", "emit, emit_to, listen, unlisten"},
    {"image", "from_bytes, from_path, new, rgba, size"},
    {"menu", "append, create_default, get, insert, is_checked, is_enabled, items, new, popup, prepend, remove, "
             "remove_at, set_accelerator, set_as_app_menu, set_as_help_menu_for_nsapp, set_as_window_menu, "
             "set_as_windows_menu_for_nsapp, set_checked, set_enabled, set_icon, set_text, text"},
    {"notification", "batch, cancel, check_permissions, close, create_channel, delete_channel, get_active, "
                     "get_pending, is_permission_granted, list_channels, notify, permission_state, "
                     "register_action_types, register_listener, remove_active, request_permission, show"},
    {"opener", "open_url, reveal_item_in_dir"},
    {"path", "basename, dirname, extname, is_absolute, join, normalize, resolve, resolve_directory"},
    {"resources", "close"},
    {"tray", "get_by_id, new, remove_by_id, set_icon, set_icon_as_template, set_icon_with_as_template, "
             "set_menu, set_show_menu_on_left_click, set_temp_dir_path, set_title, set_tooltip, set_visible"},
    {"unread-count", "clear_badge, set_badge"},
    {"updater", "check, download, download_and_install, install"},
    {"webview", "get_all_webviews, internal_toggle_devtools, webview_position, webview_size"},
    {"window-state", "filename, restore_state, save_window_state"},
    {"window", "activity_name, available_monitors, current_monitor, cursor_position, get_all_windows, "
               "inner_position, inner_size, internal_toggle_maximize, is_always_on_top, is_closable, "
               "is_decorated, is_enabled, is_focused, is_fullscreen, is_maximizable, is_maximized, "
               "is_minimizable, is_minimized, is_resizable, is_visible, monitor_from_point, outer_position, "
               "outer_size, primary_monitor, scale_factor, scene_identifier, theme, title, "
               "close, hide, maximize, minimize, set_focus, show, start_dragging, toggle_maximize, unmaximize"},
};

// Expands the table into full command names of the form plugin:facility|command, so the "opener"
// row gives "plugin:opener|open_url" and "plugin:opener|reveal_item_in_dir". The result is a set,
// so a command listed twice in one row collapses into one name.
std::set<std::string> expected_names() {
    std::set<std::string> names;
    for (const auto& [facility, list] : kExpectedGrants) {
        std::istringstream in(list);
        for (std::string command; std::getline(in, command, ',');) {
            // Splitting at the comma leaves the following space at the front of the next piece, as
            // in " enable". Without this trim the space would end up inside the name and no grant
            // would match. The first piece has no space, so nothing is erased from it.
            command.erase(0, command.find_first_not_of(' '));
            names.insert("plugin:" + facility + "|" + command);
        }
    }
    return names;
}

// Looks up each name in the other collection, one direction for missing grants and one for surplus
// grants, so a failure prints the exact name instead of two long differing lists.
TEST(PermissionSet, AllowsExactlyTheGrantedCommands) {
    const PermissionSet set = build_permission_set();
    std::set<std::string> actual;
    for (const auto& [name, entries] : set.allowed) actual.insert(name);
    const auto expected = expected_names();
    // The fixed count guards the table itself: a duplicated or dropped command makes the expected
    // set differ from 133 even when the source has the same slip. Adding or removing a grant means
    // changing the table and both counts.
    EXPECT_EQ(expected.size(), 133u);
    EXPECT_EQ(set.allowed.size(), 133u);
    for (const auto& name : expected) EXPECT_TRUE(actual.count(name)) << "missing grant " << name;
    for (const auto& name : actual) EXPECT_TRUE(expected.count(name)) << "unexpected grant " << name;
}

// Walks every granted command and requires one single entry that applies to the own origin, in the
// window matched by "main", with no webview list and no reference to a command scope.
TEST(PermissionSet, EveryEntryIsOwnOriginInTheMainWindowOnly) {
    const PermissionSet set = build_permission_set();
    for (const auto& [name, entries] : set.allowed) {
        SCOPED_TRACE(name);
        // Fatal on purpose, because front() on an empty vector is undefined. The same holds for
        // the window list below.
        ASSERT_EQ(entries.size(), 1u);
        const AllowedCommand& entry = entries.front();
        EXPECT_TRUE(std::holds_alternative<OwnOrigin>(entry.origin));
        ASSERT_EQ(entry.windows.size(), 1u);
        EXPECT_EQ(entry.windows.front().pattern(), "main");
        EXPECT_TRUE(entry.webviews.empty());
        EXPECT_FALSE(entry.scope.has_value());
    }
}

TEST(PermissionSet, HasNoDenialsNoCommandScopesAndDoesNotCheckOwnCommands) {
    const PermissionSet set = build_permission_set();
    EXPECT_TRUE(set.denied.empty());
    EXPECT_TRUE(set.command_scopes.empty());
    EXPECT_FALSE(set.app_commands_checked);
    // Has to hold before begin() is dereferenced on the next line.
    ASSERT_EQ(set.facility_scopes.size(), 1u);
    EXPECT_EQ(set.facility_scopes.begin()->first, "opener");
}

TEST(PermissionSet, OpenerScopeAllowsWebMailAndTelephoneUrls) {
    const PermissionSet set = build_permission_set();
    const Scope& opener = set.facility_scopes.at("opener");
    EXPECT_TRUE(opener.deny.empty());
    std::vector<nlohmann::json> values;
    for (const auto& entry : opener.allow) values.push_back(entry.value);
    // Vectors compare element by element, so the order of the patterns counts as well as their
    // content. Each inner pair of braces becomes a JSON object with the single member "url".
    const std::vector<nlohmann::json> expected = {
        {{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}};
    EXPECT_EQ(values, expected);

    // Mirrors only the allow side of a scope check: one matching pattern is enough. Ignoring the
    // deny list is sound here because it was asserted to be empty above.
    auto allowed = [&](const std::string& url) {
        for (const auto& entry : opener.allow) {
            // An entry without a "url" member has no pattern to match, so the optional is tested
            // before it is used.
            if (entry.url && entry.url->matches(url)) return true;
        }
        return false;
    };
    struct Case {
        const char* url;
        bool allowed;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"https://example.com/a?b#c", true},
             {"http://example.com/", true},
             {"mailto:someone@example.com", true},
             {"tel:+4912345", true},
             {"file:///etc/passwd", false},
             {"ftp://example.com/", false},
             {"HTTPS://example.com/", false},  // case-sensitive, as the page sends the parsed text
             {"javascript:alert(1)", false},
             {" https://example.com/", false},
         }) {
        EXPECT_EQ(allowed(c.url), c.allowed) << c.url;
    }
}

// Passes three matched entries to scopes_for: one without a scope name, one naming an existing
// scope and one naming a scope that is not in the set. Only the second adds to the command scopes
// of the view; the dangling name is skipped without an error.
TEST(PermissionSet, ScopesAreReadThroughMatchedEntries) {
    PermissionSet set = build_permission_set();
    // Indexing creates the "paths" scope, since the built set has no command scopes of its own. It
    // has to exist before scopes_for runs, or "paths" would dangle just like the third entry.
    set.command_scopes["paths"].allow.emplace_back(nlohmann::json{{"path", "$HOME/*"}});
    AllowedCommand scoped{OwnOrigin{}, {net::Glob("main")}, {}, std::string("paths")};
    AllowedCommand dangling{OwnOrigin{}, {net::Glob("main")}, {}, std::string("no-such-scope")};
    const AllowedCommand* matched[] = {&set.allowed.at("plugin:opener|open_url").front(), &scoped, &dangling};

    const ScopeView view = scopes_for(set, "opener", matched);
    ASSERT_EQ(view.command.size(), 1u);
    // Compares addresses, not contents: the view refers to the scope stored in the set and holds
    // no copy.
    EXPECT_EQ(view.command.front(), &set.command_scopes.at("paths"));
    EXPECT_FALSE(view.command.front()->allow.front().url.has_value());  // no "url" member
    EXPECT_EQ(view.facility, &set.facility_scopes.at("opener"));

    // A facility without a scope gives a null pointer, so callers have to test it before reading.
    // An empty list of matched entries is accepted.
    EXPECT_EQ(scopes_for(set, "window", {}).facility, nullptr);
}

}  // namespace
}  // namespace telvar::bridge
