// The GUI thread and the way other threads reach it.
#pragma once

#include <functional>

namespace telvar::shell {

// Records the calling thread as the GUI thread; called once by the shell
// before anything else touches GTK.
void mark_gui_thread();
bool on_gui_thread();

// Queues `fn` on the default main context. Work posted from one thread runs
// in the order it was posted. Returns false when the loop can no longer take
// work (after the event loop has ended).
bool post_to_gui(std::function<void()> fn);

// Runs `fn` at once when called on the GUI thread, otherwise posts it.
void run_on_gui(std::function<void()> fn);

// Stops accepting posted work; called when the event loop has ended.
void close_gui_queue();

}  // namespace telvar::shell
