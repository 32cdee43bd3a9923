// Every text of the bridge that reaches a page, a caller or standard error,
// produced in one place so each can be checked against what pages expect.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace telvar::bridge::texts {

// The gate's refusal; names the command in full ("plugin:window|set_title").
std::string not_allowed(std::string_view command);

// Dispatch failures: no running facility of that name, or a command name the
// facility (or the program's own table) does not know.
std::string plugin_not_found(std::string_view facility);
std::string command_not_found(std::string_view command);

// Argument checks. `command` is the short command name ("close", not
// "plugin:window|close"); `argument` the member name.
//   invalid args `label` for command `close`: command close missing required key label
//   invalid args `label` for command `close`: expected a string, found a number
//   invalid args for command `close`: expected a JSON object of arguments, found an array
std::string missing_argument(std::string_view command, std::string_view argument);
std::string wrong_argument_type(std::string_view command, std::string_view argument,
                                std::string_view expected, std::string_view found);
std::string arguments_not_an_object(std::string_view command, std::string_view found);
//   invalid args `x` for command `monitor_from_point`: expected a number from -16777216 to 16777216, found 1e+300
std::string number_out_of_range(std::string_view command, std::string_view argument, int min, int max,
                                std::string_view found);

// Resource table: an unknown id or one naming an object of another type.
// `id` is the id as the page wrote it.
std::string invalid_resource_id(std::string_view id);
std::string resource_table_full();

// Path commands.
std::string path_has_no_parent();
std::string path_has_no_basename();
std::string unknown_base_directory(std::string_view name);
std::string base_directory_unavailable(std::string_view name, std::string_view reason);
//   paths have too many segments: more than 4096 in all
std::string too_many_path_segments(std::size_t limit);

// Lines for standard error about dropped calls. They name the command (made
// printable and short, since the page chose it) and never either key.
std::string dropped_wrong_key(std::string_view command);
std::string dropped_sub_frame(std::string_view command);

}  // namespace telvar::bridge::texts
