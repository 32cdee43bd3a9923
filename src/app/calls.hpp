// Calls: camera, microphone and screen capture, and WebRTC, for the
// service's own pages in the main window. Each request of the service asks
// the user once in a small dialog; the answer is kept per origin and kind
// (media-permissions.json in the configuration directory). Requests of
// another origin are denied without asking, and sub-frames cannot ask at
// all (the web-process extension takes the capture calls from them).
#pragma once

#include "shell/facility.hpp"

namespace telvar::app {

shell::Facility calls_facility();

}  // namespace telvar::app
