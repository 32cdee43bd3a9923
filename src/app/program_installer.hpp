// The installer the program hands to the update operations: it puts a
// verified package in place for the kind this program was packaged as.
#pragma once

#include "update/download.hpp"

namespace telvar::app {

update::Installer program_installer();

}  // namespace telvar::app
