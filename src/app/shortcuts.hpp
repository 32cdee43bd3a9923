// The keys a user of a desktop chat client expects in the main window:
// Ctrl+Q quits through the normal exit path, Ctrl+W closes the window as the
// close button does (it hides), Ctrl+R and F5 reload the page.
#pragma once

#include <cstdint>

typedef struct _GdkEventKey GdkEventKey;

#include "shell/facility.hpp"

namespace telvar::app {

enum class Shortcut { None, Quit, Close, Reload, ReloadBypassingCache };

// The modifiers of a key or scroll event that change its meaning: Ctrl,
// Shift, Alt and the Super, Hyper and Meta keys, both as GDK's virtual bits
// and as the X server reports Super (Mod4). Lock keys, AltGr (Mod5) and
// pointer buttons are left out.
std::uint32_t significant_modifiers(std::uint32_t state);

// What a key press with GDK's `keyval` and modifier `state` asks for.
// Ctrl is required for the letters (Shift only adds cache bypassing to
// reload); Alt and Super make it no shortcut, so that the desktop's own
// bindings pass.
Shortcut shortcut_for(std::uint32_t keyval, std::uint32_t state);

// The key of `event` for matching shortcuts: its own keyval when that is a
// Latin letter, otherwise the letter the same physical key gives in the
// first layout group that has one (Ctrl with the key of R on a Russian or
// Greek layout is Ctrl+R), otherwise its own keyval.
std::uint32_t shortcut_keyval(const GdkEventKey* event);

// Taken on the main window before the page sees the key.
shell::Facility shortcuts_facility();

}  // namespace telvar::app
