// What an installation that was killed before its end leaves behind: the
// new program's temporary file beside the installed one and the scratch
// directories with their backup link. A failed installation removes its own
// files; these are for the next start to remove.
#pragma once

#include <chrono>
#include <filesystem>
#include <vector>

namespace telvar::update {

// The name patterns of the installers' own files: ".telvar-update-" and
// 6 letters or digits (a file); "telvar-appimage-", "telvar-deb-" or
// "telvar-rpm-" and 6 letters or digits (a directory).
bool is_install_temporary_name(std::string_view name);
bool is_install_scratch_name(std::string_view name);

// When the running process started (from /proc), or now when unknown.
std::chrono::system_clock::time_point process_start_time();

// Removes, in the directory of `installed_file` and in every scratch
// location, the entries of the patterns above that this user owns and
// whose status last changed before `started`; a live installation of a
// process that started since keeps its files. Symbolic links and entries
// of any other name or kind are never touched. Returns what it removed.
std::vector<std::filesystem::path> remove_install_leftovers(const std::filesystem::path& installed_file,
                                                            std::chrono::system_clock::time_point started);

}  // namespace telvar::update
