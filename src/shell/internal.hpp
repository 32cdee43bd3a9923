// Pieces of the shell that its own units share; not for the program.
#pragma once

#include <string>
#include <vector>

#include "shell/core.hpp"

namespace telvar::shell {

// The shell's bridge scripts, with this run's invoke key written in.
std::vector<std::string> bridge_scripts(const std::string& invoke_key);

// The web context every web view shares: data directories, the bridge's
// web-process extension, the development certificate.
Status<> init_web_context(Core& core);

// What must wait for the sandbox trial: WebKit's sandbox, turned on where
// bubblewrap runs, then the development certificate (which starts the
// network process). Once, before the first web view: the trial runs beside
// the start until then, and no WebKit process starts before.
void complete_web_context(Core& core);

// Pages never open windows of their own: a web view's new-window requests
// go to the facilities' new-window handlers instead.
void connect_new_window_requests(Core& core, WebKitWebView* view, const std::string& window_label);

// Navigations to addresses the view cannot show (mail, telephone and other
// schemes) are never followed; see navigation_policy.cpp.
void connect_navigation_policy(Core& core, WebKitWebView* view, const std::string& window_label);

// The shell's own page facilities: app, event, window, webview, path, image, menu, tray,
// resources and the channel-data command.
std::vector<Facility> builtin_facilities();

}  // namespace telvar::shell
