// The shell's own page facilities, each built by the unit that holds its logic.
#pragma once

#include "shell/facility.hpp"

namespace telvar::shell {

Facility event_facility();
Facility path_facility();
Facility image_facility();
Facility menu_facility();
Facility tray_facility();

struct Image;
// The image a page names by `rid` in the calling web view's table.
Result<std::shared_ptr<Image>> image_resource(const PageCommand& call, const nlohmann::json& rid);

}  // namespace telvar::shell
