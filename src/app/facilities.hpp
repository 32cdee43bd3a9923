// The desktop facilities the program registers with the shell, in the
// order start-up initialises them.
#pragma once

#include "shell/facility.hpp"

namespace telvar::app {

// One instance per login: a second start hands its command line over and
// ends with status 0 before any window exists; the running instance brings
// its main window forward. The bus name is released at exit.
shell::Facility single_instance_facility();

// A link of the program's scheme given as the sole argument becomes the
// current link; `plugin:deep-link|get_current` reads it.
shell::Facility deep_link_facility();

// The pages' Notification interface, shown as desktop notifications.
shell::Facility notification_facility();

// Outside links of the pages open in the desktop's handlers; files are shown
// in the file manager. New-window requests of the web view end here too.
shell::Facility opener_facility();

// Hands `address` to the desktop's default handler as a new-window request
// does: only web, mail and telephone addresses in the opener's scope, from
// a background task, failures dropped.
void open_outside(const shell::AppHandle& app, const std::string& address);

// Subscribes the relay that turns every "deep-link://new-url" announcement
// into the page event "deep-link" (a JSON string holding the payload text).
void subscribe_deep_link_relay(const shell::AppHandle& app);

}  // namespace telvar::app
