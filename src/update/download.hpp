// Downloading the package of an AvailableUpdate and verifying its minisign
// signature; the package is held once in memory (never beyond the update's
// size limit) and nothing is written to disk before it is verified.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "update/checker.hpp"
#include "update/package_bytes.hpp"
#include "update/update_error.hpp"

namespace telvar::update {

// Called for every received piece with its length and the total length
// announced by Content-Length, if any; then once when the body is complete.
using PieceCallback = std::function<void(std::size_t piece_length, std::optional<std::uint64_t> total_length)>;
using FinishCallback = std::function<void()>;

// Installs verified bytes; the seam for the installer of the platform.
using Installer = std::function<Status<UpdateError>(std::span<const std::uint8_t>, const AvailableUpdate&)>;

// The signature check of `bytes` against the update's signature and key,
// then the release the signature was made for against the update's
// version and platform keys (release_binding.hpp).
Status<UpdateError> verify_release(std::span<const std::uint8_t> bytes, const AvailableUpdate& update);

// GET of the download address with the update's headers (plus
// Accept: application/octet-stream unless given), its proxy and time limit;
// a status outside 200..299 fails with the status text, a body beyond
// `max_package_size` with the too-large error; then verify_release.
Result<PackageBytes, UpdateError> download_and_verify(const AvailableUpdate& update, const PieceCallback& on_piece,
                                                      const FinishCallback& on_finish);

// download_and_verify, then `installer` on the verified bytes.
Status<UpdateError> fetch_and_install_update(const AvailableUpdate& update, const PieceCallback& on_piece,
                                             const FinishCallback& on_finish, const Installer& installer);

}  // namespace telvar::update
