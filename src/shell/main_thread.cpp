#include "shell/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <thread>

namespace telvar::shell {
namespace {

std::atomic<bool> g_closed{false};
std::thread::id g_gui_thread;

gboolean run_posted(gpointer data) {
    auto* fn = static_cast<std::function<void()>*>(data);
    (*fn)();
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void mark_gui_thread() { g_gui_thread = std::this_thread::get_id(); }

bool on_gui_thread() { return std::this_thread::get_id() == g_gui_thread; }

bool post_to_gui(std::function<void()> fn) {
    if (g_closed.load(std::memory_order_acquire)) return false;
    // An idle source of default priority on the default context: sources of
    // equal priority run in the order they were attached.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), free_posted);
    return true;
}

void run_on_gui(std::function<void()> fn) {
    if (on_gui_thread()) {
        fn();
    } else {
        post_to_gui(std::move(fn));
    }
}

void close_gui_queue() { g_closed.store(true, std::memory_order_release); }

}  // namespace telvar::shell
