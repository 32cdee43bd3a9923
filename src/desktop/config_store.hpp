// Small JSON files of the program's own in the user's configuration
// directory (the zoom level, the answers to camera and microphone
// requests). Each is read whole and replaced whole.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace telvar::desktop {

// <XDG configuration directory>/<identifier>/<name>, after the XDG Base
// Directory standard (XDG_CONFIG_HOME, else $HOME/.config).
std::string config_file_path(std::string_view identifier, std::string_view name);

// The JSON object in the file; an empty object when there is no file.
// Fails with a text naming the file when it cannot be read, is too large
// or holds something other than a JSON object.
Result<nlohmann::json> load_config_object(const std::string& path);

// Creates the directory when missing (private, 0700), then writes the
// value to a temporary file beside the file, syncs it and renames it over
// the file: an interrupted save leaves the old file or the new one.
Status<> store_config(const std::string& path, const nlohmann::json& value);

}  // namespace telvar::desktop
