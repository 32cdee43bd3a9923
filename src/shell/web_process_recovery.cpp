/*
 * Reloads a web view's page after its web process ends unexpectedly, waiting longer when ends come
 * close together. recover_web_process ties one state object per view to the termination signal;
 * on_terminated takes a delay from the backoff and starts a one-shot GLib timer, and reload_now
 * loads the page and reports the time back. Without that report the backoff could not tell that a
 * page had run long enough to start over at the short delay.
 */
#include "shell/web_process_recovery.hpp"

#include <cstdio>

#include "shell/core.hpp"

namespace telvar::shell {

std::chrono::milliseconds ReloadBackoff::next_delay(Clock::time_point now) {
    if (last_reload_ && now - *last_reload_ >= policy_.stable) ends_ = 0;
    std::chrono::milliseconds delay = policy_.first;
    // With the default policy, successive ends give 500, 1000, 2000, 4000, 8000 and 16000 ms; the
    // seventh doubles to 32000 and is cut to 30000 below. Stopping at the cap also keeps a large
    // count from overflowing the delay.
    for (unsigned i = 0; i < ends_ && delay < policy_.cap; ++i) delay *= 2;
    ++ends_;
    return std::min(delay, policy_.cap);
}

namespace {

struct Recovery {
    std::weak_ptr<Core> core;
    std::string label;
    std::string address;
    ReloadBackoff backoff;
    guint pending = 0;  // the timer of a reload not yet made
};
using RecoveryPtr = std::shared_ptr<Recovery>;

const char* reason_text(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "exceeded its memory limit";
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "was ended by the program";
    }
    return "ended";
}

gboolean reload_now(gpointer data) {
    auto recovery = static_cast<std::weak_ptr<Recovery>*>(data)->lock();
    if (!recovery) return G_SOURCE_REMOVE;
    // Cleared before the later early returns: a value left here would make on_terminated ignore
    // every further end.
    recovery->pending = 0;
    auto core = recovery->core.lock();
    if (!core || core->exit_requested.load()) return G_SOURCE_REMOVE;
    WebviewEntry* entry = core->find(recovery->label);
    if (!entry || !entry->view) return G_SOURCE_REMOVE;
    recovery->backoff.reloaded(ReloadBackoff::Clock::now());
    const char* uri = webkit_web_view_get_uri(entry->view);
    if (uri && *uri)
        webkit_web_view_reload(entry->view);
    else
        webkit_web_view_load_uri(entry->view, recovery->address.c_str());
    return G_SOURCE_REMOVE;
}

void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    const RecoveryPtr& recovery = *static_cast<RecoveryPtr*>(data);
    auto core = recovery->core.lock();
    if (!core || core->exit_requested.load() || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    // One reload answers however many ends come before it.
    if (recovery->pending != 0) return;
    const auto delay = recovery->backoff.next_delay(ReloadBackoff::Clock::now());
    std::fprintf(stderr, "telvar: the web process of window %s %s; reloading its page in %.1f s\n",
                 recovery->label.c_str(), reason_text(reason), static_cast<double>(delay.count()) / 1000.0);
    std::fflush(stderr);
    // The timer owns this heap-allocated weak reference; GLib runs the destroy notify once
    // reload_now returns G_SOURCE_REMOVE, so reload_now must not free it.
    recovery->pending = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), reload_now, new std::weak_ptr<Recovery>(recovery),
        [](gpointer p) { delete static_cast<std::weak_ptr<Recovery>*>(p); });
}

}  // namespace

void recover_web_process(Core& core, WebKitWebView* view, const std::string& label, const std::string& address) {
    auto recovery = std::make_shared<Recovery>();
    // Weak, so a view's signal closure does not keep the Core alive.
    recovery->core = core.weak_from_this();
    recovery->label = label;
    recovery->address = address;
    // The closure owns the state and dies with the web view; a timer still
    // pending then finds nothing to reload.
    g_signal_connect_data(view, "web-process-terminated", G_CALLBACK(on_terminated), new RecoveryPtr(recovery),
                          [](gpointer p, GClosure*) { delete static_cast<RecoveryPtr*>(p); }, GConnectFlags(0));
}

}  // namespace telvar::shell
