// What an update's payload is, told from its first bytes: an AppImage must
// be a program this machine can start, or the swap would leave the user
// with no program at all.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace telvar::update {

// Enough of a file to tell its kind (the ELF header).
inline constexpr std::size_t kPayloadHeadSize = 64;

// Nothing when `head` begins an x86-64 ELF executable (or position-
// independent executable); otherwise what it is instead, for example "a
// Debian package", "a shell script", "an ELF shared library".
std::optional<std::string> not_an_elf_executable(std::span<const std::uint8_t> head);

// As not_an_elf_executable, and the ELF identification must also carry
// the AppImage type-2 magic ("AI" and 2 at offset 8).
std::optional<std::string> not_an_appimage(std::span<const std::uint8_t> head);

}  // namespace telvar::update
