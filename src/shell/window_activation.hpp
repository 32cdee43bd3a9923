// Presenting a window with the activation token of whoever asked for it: a
// later start, a tray host or a notification server. Compositors and window
// managers that prevent focus stealing hand the focus over only with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/core.hpp"

namespace telvar::shell {

// Shows, raises and focuses the window. On Wayland the token goes to the
// compositor with xdg_activation_v1.activate (the freedesktop xdg-activation
// protocol); on X11 it is the startup notification id, whose "_TIME<n>"
// part is the user time the window manager weighs against the focused
// window's. Empty: none was given.
void present_with_token(WebviewEntry& entry, const std::string& token);

// The X server time in a startup notification id ("..._TIME<n>"), after the
// freedesktop Startup Notification Protocol; nullopt when it has none.
std::optional<std::uint32_t> startup_id_time(std::string_view startup_id);

}  // namespace telvar::shell
