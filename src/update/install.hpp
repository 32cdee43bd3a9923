// Installing a verified update package on Linux: an AppImage replaced in
// place, or a Debian or RPM package handed to dpkg or rpm with
// administrator rights. The caller has verified the bytes already.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "base/result.hpp"
#include "update/checker.hpp"
#include "update/package_type.hpp"
#include "update/update_error.hpp"

namespace telvar::update {

// Points of the AppImage replacement, in the order they are passed.
// Between any two of them the installed path holds a whole program, the
// old one up to `Replaced` and the new one from then on.
enum class InstallStep {
    ScratchDirectoryMade,  // the scratch directory on the AppImage's device exists
    BackupTaken,           // "current_app.AppImage" links the old program
    NewFileCreated,        // the temporary file beside the installed one exists, empty
    NewFilePartlyWritten,  // the first piece of the new program is written
    NewFileSynced,         // the new program is whole and on disk, not yet in place
    Replaced,              // the new program is at the installed path
};

struct InstallOptions {
    // Observes the steps above; tests use it to stop the process at each.
    std::function<void(InstallStep)> on_step;
};

// Installs `bytes` for an installation of the given kind: Deb and Rpm go
// through the package tools, every other kind replaces the AppImage at
// `update.installed_file_path`. The scratch locations are read from TMPDIR,
// XDG_CACHE_HOME and HOME at call time. Blocks until the package tools have
// finished. On failure the installed program is left as it was.
Status<UpdateError> install_update_package(const AvailableUpdate& update, std::span<const std::uint8_t> bytes,
                                           PackageType kind, const InstallOptions& options = {});

}  // namespace telvar::update
