// The update work that needs libcurl, libarchive and libsodium (the check,
// the download and its signature check, the installation) lives in a module
// of its own, lib/telvar/libtelvar-update.so beside the program, which the
// program loads on first use: a start maps none of those libraries, nor
// runs their initialisers.
//
// The program links engine_forward.cpp, whose definitions of the entry
// points below load the module and call through this table; tests link the
// real definitions instead. The module is built from the same sources as the
// program, so C++ types cross the boundary unchanged.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "update/checker.hpp"
#include "update/download.hpp"
#include "update/http_client.hpp"
#include "update/install.hpp"
#include "update/leftovers.hpp"
#include "update/package_bytes.hpp"

namespace telvar::update {

struct Engine {
    // The program's own stamped version: the module has no stamp of its own.
    void (*set_program_version)(std::string_view version);
    Result<UpdateChecker, UpdateError> (*make_update_checker)(const nlohmann::json& settings,
                                                              const net::Version& current_version,
                                                              PackageType package_type,
                                                              const InstalledFileSource& installed_file);
    Result<std::optional<AvailableUpdate>, UpdateError> (*check_for_update)(const UpdateChecker& checker);
    Result<PackageBytes, UpdateError> (*download_and_verify)(const AvailableUpdate& update,
                                                             const PieceCallback& on_piece,
                                                             const FinishCallback& on_finish);
    Status<UpdateError> (*fetch_and_install_update)(const AvailableUpdate& update, const PieceCallback& on_piece,
                                                    const FinishCallback& on_finish, const Installer& installer);
    Status<UpdateError> (*install_update_package)(const AvailableUpdate& update, std::span<const std::uint8_t> bytes,
                                                  PackageType kind, const InstallOptions& options);
    std::optional<std::string_view> (*find_header)(const HeaderList& headers, std::string_view name);
    std::optional<std::string> (*header_error)(std::string_view name, std::string_view value);
    std::chrono::system_clock::time_point (*process_start_time)();
    std::vector<std::filesystem::path> (*remove_install_leftovers)(const std::filesystem::path& installed_file,
                                                                   std::chrono::system_clock::time_point started);
};

// The module's file name and the name of its table.
inline constexpr const char* kEngineModuleName = "libtelvar-update.so";
inline constexpr const char* kEngineSymbol = "telvar_update_engine";

}  // namespace telvar::update
