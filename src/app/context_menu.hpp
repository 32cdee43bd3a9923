// The web view's context menu offers only what works in this program: no
// new windows (none is ever opened), no downloads (the program keeps none),
// and "Open Link in Browser" in place of "Open Link in New Window", which
// hands the link to the desktop's browser as the link script does.
#pragma once

#include <webkit2/webkit2.h>

#include "shell/facility.hpp"

namespace telvar::app {

enum class MenuEntryFate { Keep, Remove, OpenInBrowser };

// What becomes of the stock entry with `action`.
MenuEntryFate menu_entry_fate(WebKitContextMenuAction action);

// The label of the entry that opens a link in the desktop's browser.
inline constexpr const char* kOpenInBrowserLabel = "Open Link in Browser";

// On the main window's web view.
shell::Facility context_menu_facility();

}  // namespace telvar::app
