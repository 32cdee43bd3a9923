// The menu facility on real GTK menus under Xvfb: building, changing and
// taking apart menus as pages do, what a chosen item sends back, and the
// texts of what is refused.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <limits>

#include "facility_call.hpp"
#include "shell/builtin_facilities.hpp"
#include "shell/main_thread.hpp"
#include "shell/menu.hpp"
#include "webview_harness.hpp"

namespace telvar::test {
namespace {

using nlohmann::json;

// Sends menu commands as JSON, the way a page does, and checks the outcome from several sides: the
// JSON answer, the node held in the resource table and the GTK widget behind that node. The
// helpers build on each other: make goes through ok, ok goes through call, and call runs the
// command on the table that the whole test shares. gtest builds a fresh fixture for each test, so
// the table and the recorded messages start empty. Refusals are checked through call directly,
// since ok counts them as failures. The accelerator test needs none of this and calls the parser
// alone.
class MenuFacilityTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip raised in SetUp also keeps gtest from running the test body, which could not
        // create widgets without a display.
        TELVAR_SKIP_WITHOUT_DISPLAY();
        shell::mark_gui_thread();  // widgets are released at once, as on the GUI thread
    }

    Answer call(const std::string& name, json args) {
        CallOptions options;
        // Channel arguments reach a recorder of their own: "__CHANNEL__:N".
        options.channel = [this](const json& ref) {
            auto id = bridge::parse_channel_ref(ref);
            if (!id) return shell::PageChannel{};
            // The closure runs later, when an item is activated and this call has long returned,
            // so the id is copied into it; events_ lives as long as the test.
            return shell::PageChannel([this, channel = *id](json message) {
                events_.push_back({{"channel", channel}, {"message", std::move(message)}});
            });
        };
        return call_command(facility_, name, std::move(args), table_, options);
    }
    // Returns a value, so it can only use EXPECT: after a failure the test goes on with whatever
    // the answer holds. args is copied into call to be still there for the failure text.
    json ok(const std::string& name, json args) {
        auto answer = call(name, args);
        EXPECT_TRUE(answer.ok()) << name << " " << args.dump() << ": " << answer.describe();
        return answer.value;
    }
    // Channel 0 stands for no handler: the key is then left out altogether. Channel 7 becomes
    // "__CHANNEL__:7", which call turns back into a recorder for 7. An answer object without a rid
    // gives 0.
    std::uint32_t make(const std::string& kind, json options = json::object(), int channel = 0) {
        json args{{"kind", kind}, {"options", options}};
        if (channel) args["handler"] = "__CHANNEL__:" + std::to_string(channel);
        return ok("new", args).value("rid", 0u);
    }
    // The order as the facility reports it; widget_labels reads the same order from GTK, so
    // comparing both shows whether model and widget have drifted apart.
    std::vector<std::string> item_ids(std::uint32_t menu) {
        std::vector<std::string> ids;
        for (const auto& ref : ok("items", {{"rid", menu}})) ids.push_back(ref["id"]);
        return ids;
    }
    std::vector<std::string> widget_labels(std::uint32_t menu) {
        auto node = table_->get<shell::MenuNode>(menu);
        std::vector<std::string> labels;
        // The caller owns the list but not the widgets in it, so only the list is freed below.
        GList* children = gtk_container_get_children(GTK_CONTAINER(node.value()->gtk_menu()));
        for (GList* l = children; l; l = l->next) {
            // A separator is a GtkMenuItem too, so it has to be recognised before a label is asked
            // for. A null label becomes an empty string, as std::string cannot be built from null.
            const char* label = GTK_IS_SEPARATOR_MENU_ITEM(l->data) ? "---" : gtk_menu_item_get_label(GTK_MENU_ITEM(l->data));
            labels.emplace_back(label ? label : "");
        }
        g_list_free(children);
        return labels;
    }
    GtkWidget* widget(std::uint32_t rid) { return table_->get<shell::MenuNode>(rid).value()->gtk_item(); }

    shell::Facility facility_ = shell::menu_facility();
    // Holds the nodes under their rids; commands and the direct widget checks both look them up
    // here.
    std::shared_ptr<bridge::ResourceTable> table_ = std::make_shared<bridge::ResourceTable>();
    std::vector<json> events_;
};

TEST_F(MenuFacilityTest, MenusAreBuiltChangedAndTakenApartAsThePageSays) {
    const auto a = make("Normal", {{"id", "a"}, {"text", "A"}});
    const auto b = make("Check", {{"id", "b"}, {"text", "B"}, {"checked", true}});
    const auto sep = make("Separator", {{"id", "sep"}});
    const auto sub = make("Submenu", {{"id", "sub"}, {"text", "More"}});
    const auto deep = make("Normal", {{"id", "deep"}, {"text", "Deep"}});
    const auto menu = make("Menu", {{"id", "root"}, {"items", {a, b}}});
    // A single rid is accepted in place of a list of items.
    ok("append", {{"rid", sub}, {"items", deep}});
    ok("append", {{"rid", menu}, {"items", json::array({sep, sub})}});
    const auto first = make("Normal", {{"id", "first"}, {"text", "First"}});
    ok("prepend", {{"rid", menu}, {"items", {first}}});
    const auto mid = make("Normal", {{"id", "mid"}, {"text", "Mid"}});
    // The position counts in the list as it stands before the insert: first, a, b, sep, sub. Index
    // 2 is b, so mid goes before it and b moves on to 3.
    ok("insert", {{"rid", menu}, {"items", {mid}}, {"position", 2}});
    EXPECT_EQ(item_ids(menu), (std::vector<std::string>{"first", "a", "mid", "b", "sep", "sub"}));
    EXPECT_EQ(widget_labels(menu), (std::vector<std::string>{"First", "A", "Mid", "B", "---", "More"}));

    // get finds nested items and hands back the page's own rid.
    EXPECT_EQ(ok("get", {{"rid", menu}, {"id", "deep"}}), json({{"rid", deep}, {"id", "deep"}, {"kind", "Normal"}}));
    // An id that is not found is an answer of null, not an error.
    EXPECT_TRUE(ok("get", {{"rid", menu}, {"id", "nothing"}}).is_null());

    ok("set_text", {{"rid", a}, {"text", "Ä new"}});
    EXPECT_EQ(ok("text", {{"rid", a}}), "Ä new");
    EXPECT_EQ(widget_labels(menu)[1], "Ä new");
    ok("set_enabled", {{"rid", mid}, {"enabled", false}});
    EXPECT_EQ(ok("is_enabled", {{"rid", mid}}), false);
    // The state is checked on the widget as well, since the facility's answer alone would not show
    // that GTK was told.
    EXPECT_FALSE(gtk_widget_get_sensitive(widget(mid)));
    EXPECT_EQ(ok("is_checked", {{"rid", b}}), true);
    ok("set_checked", {{"rid", b}, {"checked", false}});
    EXPECT_EQ(ok("is_checked", {{"rid", b}}), false);
    EXPECT_FALSE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget(b))));

    // Removed items are gone from the menu and its widget.
    ok("remove", {{"rid", menu}, {"item", mid}});
    // After mid is gone, position 0 holds first. The answer describes the removed item under the
    // rid the page already has, so the page can go on using it.
    EXPECT_EQ(ok("remove_at", {{"rid", menu}, {"position", 0}}), json({{"rid", first}, {"id", "first"}, {"kind", "Normal"}}));
    EXPECT_EQ(item_ids(menu), (std::vector<std::string>{"a", "b", "sep", "sub"}));
    EXPECT_EQ(widget_labels(menu), (std::vector<std::string>{"Ä new", "B", "---", "More"}));
    // The removed item's widget lives on without a parent. GTK takes a widget into a container
    // only if it has no parent, so the append below depends on this.
    EXPECT_EQ(gtk_widget_get_parent(widget(mid)), nullptr);
    // A removed item can go into another menu.
    const auto other = make("Menu");
    ok("append", {{"rid", other}, {"items", {mid, first}}});
    EXPECT_EQ(item_ids(other), (std::vector<std::string>{"mid", "first"}));

    // A page that lets go of an item it put in a menu finds it there again,
    // under a new id.
    ASSERT_TRUE(table_->close(a).ok());
    auto refs = ok("items", {{"rid", menu}});
    EXPECT_EQ(refs[0]["id"], "a");
    EXPECT_NE(refs[0]["rid"], a);
    // The text set before the close is still there: the menu kept the same node alive and the
    // table merely gave it another rid.
    EXPECT_EQ(ok("text", {{"rid", refs[0]["rid"]}}), "Ä new");
}

TEST_F(MenuFacilityTest, ChoosingAnItemTellsItsHandlerOrTheNearestMenuAbove) {
    const auto own = make("Normal", {{"id", "own"}, {"text", "Own"}}, 7);
    const auto check = make("Check", {{"id", "check"}, {"text", "Check"}});
    const auto deep = make("Normal", {{"id", "deep"}, {"text", "Deep"}});
    const auto sub = make("Submenu", {{"id", "sub"}, {"text", "Sub"}, {"items", {deep}}});
    // Only this menu and the item own have handlers. A choice of deep therefore passes sub, which
    // has none, and arrives here on channel 3.
    make("Menu", {{"items", {own, check, sub}}}, 3);

    // Activating from code emits the same signal as a user's click, so no menu has to be on
    // screen.
    gtk_menu_item_activate(GTK_MENU_ITEM(widget(own)));
    gtk_menu_item_activate(GTK_MENU_ITEM(widget(check)));
    // Each activation flips the check item, which starts unchecked: the first reports true, this
    // one false.
    gtk_menu_item_activate(GTK_MENU_ITEM(widget(check)));
    gtk_menu_item_activate(GTK_MENU_ITEM(widget(deep)));
    // The page's own change of a check item is no choice.
    ok("set_checked", {{"rid", check}, {"checked", true}});
    const std::vector<json> expected{
        {{"channel", 7}, {"message", {{"id", "own"}}}},
        {{"channel", 3}, {"message", {{"id", "check"}, {"checked", true}}}},
        {{"channel", 3}, {"message", {{"id", "check"}, {"checked", false}}}},
        {{"channel", 3}, {"message", {{"id", "deep"}}}},
    };
    // Comparing the whole list also catches extra messages: own must not be reported to channel 3
    // as well, and set_checked must add no fifth entry.
    EXPECT_EQ(events_, expected);
}

TEST_F(MenuFacilityTest, WhatCannotBeDoneIsRefusedWithAClearText) {
    const auto menu = make("Menu");
    const auto item = make("Normal", {{"id", "x"}, {"text", "X"}});
    const auto sep = make("Separator");
    const auto sub = make("Submenu", {{"id", "s"}, {"text", "S"}});
    const auto inner = make("Submenu", {{"id", "inner"}, {"text", "I"}});
    // The starting state for the cases below: menu holds x, sub holds inner, and sep is in no
    // menu.
    ok("append", {{"rid", menu}, {"items", item}});
    ok("append", {{"rid", sub}, {"items", inner}});
    struct Case {
        const char* command;
        json args;
        std::string error;
    };
    // The rows share one set of menus and run in order, which works because a refused command
    // leaves that state as it was. Position 1 is out of range for remove_at because menu has a
    // single item, at 0. Putting sub into inner is refused because inner already sits below sub.
    // The menu was made without an id, so its expected text takes the id from the node.
    const Case cases[] = {
        {"new", {{"kind", "Button"}}, "unknown menu kind \"Button\": expected Menu, Submenu, Normal, Check, Icon or Separator"},
        {"new", {{"kind", "Normal"}, {"options", {{"text", 5}}}}, "invalid menu option `text`: expected a string"},
        {"new", {{"kind", "Normal"}, {"options", {{"accelerator", "Ctrl+Hyper+K"}}}}, "invalid accelerator \"Ctrl+Hyper+K\""},
        {"new", {{"kind", "Icon"}, {"options", {{"icon", 77}}}}, "The resource id 77 is invalid."},
        {"append", {{"rid", sub}, {"items", item}}, "the menu item x is already in a menu; remove it there first"},
        {"append", {{"rid", inner}, {"items", sub}}, "the submenu s cannot contain itself"},
        {"append", {{"rid", sub}, {"items", sub}}, "the submenu s cannot contain itself"},
        {"append", {{"rid", sub}, {"items", menu}}, "a menu cannot be an item of another menu; use a Submenu: " +
                                                          table_->get<shell::MenuNode>(menu).value()->id()},
        {"append", {{"rid", item}, {"items", sep}}, "a Normal has no items"},
        {"append", {{"rid", menu}, {"items", 99}}, "The resource id 99 is invalid."},
        {"insert", {{"rid", menu}, {"items", sep}, {"position", 5}}, "invalid menu position 5"},
        {"insert", {{"rid", menu}, {"items", sep}, {"position", -1}}, "invalid menu position -1"},
        {"remove", {{"rid", sub}, {"item", item}}, "the menu item x is not in this menu"},
        {"remove_at", {{"rid", menu}, {"position", 1}}, "invalid menu position 1"},
        {"text", {{"rid", sep}}, "a Separator has no text"},
        {"text", {{"rid", menu}}, "a Menu has no text"},
        {"is_checked", {{"rid", item}}, "a Normal has no checked state"},
        {"set_icon", {{"rid", item}, {"icon", nullptr}}, "a Normal has no icon"},
        {"set_accelerator", {{"rid", item}, {"accelerator", "Shift+"}}, "invalid accelerator \"Shift+\""},
        {"popup", {{"rid", item}}, "a Normal has no popup; only a Menu pops up"},
        {"items", {{"rid", "x"}}, "The resource id \"x\" is invalid."},
        {"set_as_app_menu", json::object(), "set_as_app_menu is not supported on this platform"},
        {"set_as_help_menu_for_nsapp", json::object(), "set_as_help_menu_for_nsapp is not supported on this platform"},
        {"set_as_windows_menu_for_nsapp", json::object(), "set_as_windows_menu_for_nsapp is not supported on this platform"},
        {"set_as_window_menu", {{"rid", menu}}, "set_as_window_menu is not supported on this platform"},
    };
    for (const Case& c : cases) {
        auto answer = call(c.command, c.args);
        // EXPECT lets the remaining rows run after a mismatch, and the command with its arguments
        // tells which row it was.
        EXPECT_EQ(answer.error, c.error) << c.command << " " << c.args.dump() << ": " << answer.describe();
    }
    // Nothing refused changed the menus.
    EXPECT_EQ(item_ids(menu), std::vector<std::string>{"x"});
    EXPECT_EQ(item_ids(sub), std::vector<std::string>{"inner"});
}

// A page chooses the shape of its menus: a chain a hundred thousand deep
// once ended the program in recursion. Depth and width are bounded where
// the menu is built, and every walk over a menu stays short.
TEST_F(MenuFacilityTest, DeepAndWideMenusAreRefusedAtTheirLimits) {
    // A chain of submenus built from the bottom up, as an attacker would:
    // each one taken into the next until the chain is as deep as allowed.
    auto chain = make("Submenu", {{"id", "level-1"}, {"text", "1"}});
    std::size_t levels = 1;
    // The count goes up only after an accepted append, so it always equals the depth of chain. At
    // 7 the append makes 8 levels and the count becomes 8; the next one would make 9, is refused,
    // and leaves the loop with 8.
    for (;; ++levels) {
        const auto next = make("Submenu", {{"id", "level-" + std::to_string(levels + 1)}, {"text", "x"}});
        auto added = call("append", {{"rid", next}, {"items", chain}});
        if (!added.ok()) {
            EXPECT_EQ(added.error, "the menu would be too deep: 9 levels, at most 8 (a menu and its submenus)");
            break;
        }
        // Reached only when the append worked, so after the refusal chain is still the top of the
        // longest chain allowed.
        chain = next;
        // Ends the loop should no limit ever apply; it has no other condition.
        ASSERT_LT(levels, 20u) << "no depth limit";
    }
    EXPECT_EQ(levels, shell::kMaxMenuLevels);
    // Under a menu the chain is one level deeper than allowed; one level
    // less fits.
    const auto menu = make("Menu");
    // The menu itself counts as a level: 1 + 8 = 9.
    EXPECT_EQ(call("append", {{"rid", menu}, {"items", chain}}).error,
              "the menu would be too deep: 9 levels, at most 8 (a menu and its submenus)");
    // Takes level-7 out of level-8, which leaves a chain of 7 levels; with the menu on top that
    // makes exactly 8.
    const auto shorter = ok("remove_at", {{"rid", chain}, {"position", 0}}).value("rid", 0u);
    ok("append", {{"rid", menu}, {"items", shorter}});
    EXPECT_EQ(ok("get", {{"rid", menu}, {"id", "level-1"}})["id"], "level-1");
    // Deep below an item that is itself deep: the whole depth counts.
    const auto leaf_sub = make("Submenu", {{"text", "leaf"}});
    // Each submenu in the chain has one child at most, so following the first child ends at
    // level-1, the eighth level below and including the menu. One more submenu there would be the
    // ninth, though the submenu being added has a depth of only one.
    auto deepest = table_->get<shell::MenuNode>(shorter).value();
    while (!deepest->children().empty()) deepest = deepest->children().front();
    EXPECT_EQ(call("append", {{"rid", deepest->rid}, {"items", leaf_sub}}).error,
              "the menu would be too deep: 9 levels, at most 8 (a menu and its submenus)");

    // Wide: as many items as allowed, in one call or one by one, not one more.
    const auto wide = make("Menu");
    json items = json::array();
    for (std::size_t i = 0; i < shell::kMaxMenuItems; ++i) items.push_back(make("Normal", {{"text", "i"}}));
    // One call that lands exactly on the limit has to pass as a whole.
    ok("append", {{"rid", wide}, {"items", items}});
    EXPECT_EQ(call("append", {{"rid", wide}, {"items", make("Normal")}}).error,
              "too many menu items: 1001 in one menu, at most 1000");
    // The refused item was not added: the count is still the limit, not one more.
    EXPECT_EQ(item_ids(wide).size(), shell::kMaxMenuItems);
}

TEST_F(MenuFacilityTest, APageHasAtMostSoManyMenusAndItemsAlive) {
    std::vector<std::uint32_t> made;
    Answer refused;
    // Tries one more than the limit, so the last attempt has to be the refused one. Without a
    // limit the loop still ends, and the size check below fails.
    for (std::uint64_t i = 0; i <= shell::kMaxPageMenuNodes; ++i) {
        auto answer = call("new", {{"kind", "Normal"}});
        if (!answer.ok()) {
            refused = answer;
            break;
        }
        made.push_back(answer.value["rid"]);
    }
    EXPECT_EQ(made.size(), shell::kMaxPageMenuNodes);
    EXPECT_EQ(refused.error, "too many menus and menu items: at most 10000 at once; close some first");
    // Building the default menu needs nodes too, so a full page gets the same refusal.
    EXPECT_EQ(call("create_default", json::object()).error, refused.error);
    // Leaves 8000 nodes alive. The 1000 menus made next bring that to 9000, so they meet their own
    // bound before the total of 10000 can get in the way.
    for (std::size_t i = 0; i < 2000; ++i) ASSERT_TRUE(table_->close(made[i]).ok());
    // Keeps made to the rids still open, as its last entry is closed further down.
    made.erase(made.begin(), made.begin() + 2000);
    // Menus and submenus, windows of their own to GTK, have a lower bound.
    std::size_t menus = 0;
    for (;; ++menus) {
        // Alternates the two kinds, beginning with Submenu, to show that they share one count.
        auto answer = call("new", {{"kind", menus % 2 ? "Menu" : "Submenu"}});
        if (!answer.ok()) {
            EXPECT_EQ(answer.error, "too many menus: at most 1000 menus and submenus at once; close some first");
            break;
        }
        made.push_back(answer.value["rid"]);
    }
    EXPECT_EQ(menus, shell::kMaxPageMenus);
    // With 9000 nodes alive there is room under the total, though no further menu would be
    // accepted.
    EXPECT_TRUE(call("new", {{"kind", "Normal"}}).ok()) << "items are counted apart";
    // Closed nodes give their share back; another web view has its own.
    ASSERT_TRUE(table_->close(made.back()).ok());
    EXPECT_TRUE(call("new", {{"kind", "Normal"}}).ok());
    auto other = std::make_shared<bridge::ResourceTable>();
    // The same facility object with a second table: the count belongs to the table.
    EXPECT_TRUE(call_command(facility_, "new", {{"kind", "Menu"}}, other).ok());
}

TEST_F(MenuFacilityTest, PopupPositionsOutsideTheCoordinateRangeAreInvalidArguments) {
    const auto menu = make("Menu");
    // 16777217 is the first whole number past the bound. JSON has no infinity, so dump shows that
    // case as null in the trace.
    for (const json& x : {json(1e300), json(-1e10), json(16777217), json(std::numeric_limits<double>::infinity())}) {
        SCOPED_TRACE(x.dump());
        // y is valid here, so the error has to name x; the check after the loop turns this round.
        // The text after "found" depends on the value and is not compared.
        auto answer = call("popup", {{"rid", menu}, {"at", {{"x", x}, {"y", 0}}}});
        EXPECT_TRUE(answer.error.starts_with("invalid args `x` for command `popup`: expected a number from -16777216 "
                                             "to 16777216, found "))
            << answer.describe();
    }
    EXPECT_TRUE(call("popup", {{"rid", menu}, {"at", {{"x", 1}, {"y", 1e20}}}})
                    .error.starts_with("invalid args `y` for command `popup`"));
}

// Two page menus up at once would both hold the pointer, and the first
// click would reach neither: a new one takes the earlier one down.
TEST_F(MenuFacilityTest, OnePopupAtATime) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 300, 300);
    gtk_widget_show_all(window);
    // A window is mapped only once the main loop has run, and the popups below are placed against
    // it.
    ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(window); }, std::chrono::seconds(10)));
    const auto first = make("Menu", {{"items", {make("Normal", {{"text", "one"}})}}});
    const auto second = make("Menu", {{"items", {make("Normal", {{"text", "two"}})}}});
    auto node = [&](std::uint32_t rid) { return table_->get<shell::MenuNode>(rid).value(); };
    // Calls the node itself rather than the command, so the test can hand in its own window.
    ASSERT_TRUE(node(first)->popup(GTK_WINDOW(window), std::make_pair(10, 10)));
    // Waiting until the first menu is really up matters: otherwise the later check that it is gone
    // could pass without it ever having been shown.
    ASSERT_TRUE(spin_until([&] { return gtk_widget_get_visible(GTK_WIDGET(node(first)->gtk_menu())); },
                           std::chrono::seconds(10)));
    ASSERT_TRUE(node(second)->popup(GTK_WINDOW(window), std::make_pair(50, 50)));
    EXPECT_TRUE(spin_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(node(first)->gtk_menu())); },
                           std::chrono::seconds(10)));
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(node(second)->gtk_menu())));
    // Takes the second menu down before the window it was opened on is destroyed.
    gtk_menu_popdown(node(second)->gtk_menu());
    gtk_widget_destroy(window);
}

TEST(Accelerators, TheUsualSpellingsTranslateToGtkKeys) {
    struct Case {
        const char* text;
        guint key;
        guint mods;
    };
    // Letters give the lower-case key even with Shift, which appears only in the modifiers:
    // "CmdOrCtrl+Shift+K" is GDK_KEY_k with Control and Shift. Modifier names work in lower case
    // too. In "Ctrl++" the first plus separates and the second is the key.
    const Case good[] = {
        {"CmdOrCtrl+Shift+K", GDK_KEY_k, GDK_CONTROL_MASK | GDK_SHIFT_MASK},
        {"ctrl+q", GDK_KEY_q, GDK_CONTROL_MASK},
        {"Alt+F4", GDK_KEY_F4, GDK_MOD1_MASK},
        {"Super+Space", GDK_KEY_space, GDK_SUPER_MASK},
        {"F12", GDK_KEY_F12, 0},
        {"CommandOrControl+Plus", GDK_KEY_plus, GDK_CONTROL_MASK},
        {"Ctrl+1", GDK_KEY_1, GDK_CONTROL_MASK},
        {"Ctrl++", GDK_KEY_plus, GDK_CONTROL_MASK},
    };
    for (const Case& c : good) {
        auto parsed = shell::parse_accelerator(c.text);
        // Has to stop the test on failure, since the next lines read through the result.
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(parsed->first, c.key) << c.text;
        EXPECT_EQ(static_cast<guint>(parsed->second), c.mods) << c.text;
    }
    // Covers a missing key, an unknown modifier, an unknown key and function keys out of range.
    // GDK does define an F25, so that refusal is the parser's own bound.
    for (const char* bad : {"", "Ctrl+", "Hyper+K", "Ctrl+NoSuchKey", "F25", "F0"})
        EXPECT_FALSE(shell::parse_accelerator(bad)) << bad;
}

}  // namespace
}  // namespace telvar::test
