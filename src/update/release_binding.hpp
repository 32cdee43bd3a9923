// What a release signature was made for. tools/release writes the version
// and the platform key of the package into the minisign trusted comment,
// which the global signature covers:
//   timestamp:1766000000 file:TELVAR-0.21.1-x86_64.AppImage version:0.21.1 target:linux-x86_64
// A package signed for one release must not install as another: served
// under a newer manifest, an old package would be a downgrade to its holes.
// Comments without these fields (signed by hand) bind nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "update/update_error.hpp"

namespace telvar::update {

// The values of the "version:" and "target:" fields, in order (fields are
// separated by spaces or tabs).
struct SignedFor {
    std::vector<std::string> versions;
    std::vector<std::string> targets;
};
SignedFor read_signed_for(std::string_view trusted_comment);

// Refuses a comment that names a version other than `version` (compared in
// canonical form) or a target that is none of `platform_keys`. A key and
// the same key with "-appimage" name the same package: "linux-x86_64" is
// the AppImage's entry too. No keys: the target is not checked.
Status<UpdateError> check_signed_for(std::string_view trusted_comment, std::string_view version,
                                     const std::vector<std::string>& platform_keys);

}  // namespace telvar::update
