// Closing page menus, against closing as many plain items measured in the
// same run. A submenu once cost GTK a search over every other submenu when
// it went (14 ms each beside 20,000 others); the ratios stay flat as the
// count grows when each close costs the same. Goal: a thousand menus
// closed well under a second. Run under xvfb-run.
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "shell/main_thread.hpp"
#include "shell/menu.hpp"

namespace {

using telvar::shell::MenuKind;
using telvar::shell::MenuNode;
using Clock = std::chrono::steady_clock;

std::shared_ptr<MenuNode> made(MenuKind kind) { return MenuNode::create(kind, {}).value(); }

// Seconds to let go of what `build` made, the last owner being the page.
template <class Build>
double close_seconds(Build build) {
    std::vector<std::shared_ptr<MenuNode>> held = build();
    const auto start = Clock::now();
    while (!held.empty()) held.pop_back();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "menu_bench: no display (run it under xvfb-run)\n");
        return 1;
    }
    telvar::shell::mark_gui_thread();
    std::printf("%8s %14s %14s %14s %10s %10s\n", "count", "items (s)", "menus (s)", "flat subs (s)", "menus/x",
                "flat/x");
    for (std::size_t count : {100u, 1000u}) {
        const double items = close_seconds([&] {
            std::vector<std::shared_ptr<MenuNode>> all;
            for (std::size_t i = 0; i < count; ++i) all.push_back(made(MenuKind::Normal));
            return all;
        });
        // Each a menu with a submenu of one item: what a page makes for a
        // context menu.
        const double menus = close_seconds([&] {
            std::vector<std::shared_ptr<MenuNode>> all;
            for (std::size_t i = 0; i < count; ++i) {
                auto menu = made(MenuKind::Menu);
                auto sub = made(MenuKind::Submenu);
                (void)sub->insert(0, {made(MenuKind::Normal)});
                (void)menu->insert(0, {sub});
                all.push_back(menu);
            }
            return all;
        });
        // As many submenus side by side in one menu as one menu may hold,
        // closed one by one while the menu lives.
        auto parent = made(MenuKind::Menu);
        const double flat = close_seconds([&] {
            std::vector<std::shared_ptr<MenuNode>> subs;
            for (std::size_t i = 0; i < count; ++i) subs.push_back(made(MenuKind::Submenu));
            (void)parent->insert(0, subs);
            for (std::size_t i = 0; i < count; ++i) (void)parent->remove_at(0);
            return subs;
        });
        std::printf("%8zu %14.4f %14.4f %14.4f %10.1f %10.1f\n", count, items, menus, flat, menus / items,
                    flat / items);
    }
    return 0;
}
