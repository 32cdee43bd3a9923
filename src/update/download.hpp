// Downloading the package of an AvailableUpdate and verifying its minisign
// signature; the package is held in one buffer in memory and nothing is
// written to disk before it is verified.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "update/checker.hpp"
#include "update/update_error.hpp"

namespace telvar::update {

// Called for every received piece with its length and the total length
// announced by Content-Length, if any; then once when the body is complete.
using PieceCallback = std::function<void(std::size_t piece_length, std::optional<std::uint64_t> total_length)>;
using FinishCallback = std::function<void()>;

// Installs verified bytes; the seam for the installer of the platform.
using Installer = std::function<Status<UpdateError>(std::span<const std::uint8_t>, const AvailableUpdate&)>;

// GET of the download address with the update's headers (plus
// Accept: application/octet-stream unless given), its proxy and time limit;
// a status outside 200..299 fails with the status text; then the signature
// check of the whole body.
Result<std::vector<std::uint8_t>, UpdateError> download_and_verify(const AvailableUpdate& update,
                                                                   const PieceCallback& on_piece,
                                                                   const FinishCallback& on_finish);

// download_and_verify, then `installer` on the verified bytes.
Status<UpdateError> fetch_and_install_update(const AvailableUpdate& update, const PieceCallback& on_piece,
                                             const FinishCallback& on_finish, const Installer& installer);

}  // namespace telvar::update
