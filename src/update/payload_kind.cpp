/*
 * Tells from a file's leading bytes whether it is the wanted kind of program, returning nothing if
 * so and otherwise a phrase for an error text. not_an_appimage runs not_an_elf_executable first
 * and looks for its own magic only when that passes. Files without the ELF magic are named by
 * describe_non_elf, with hex_start as the last resort.
 */
#include "update/payload_kind.hpp"

#include <cstdio>
#include <string_view>

namespace telvar::update {
namespace {

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix) {
    return bytes.size() >= prefix.size() &&
           std::string_view(reinterpret_cast<const char*>(bytes.data()), prefix.size()) == prefix;
}

// Low byte first: 3E 00 gives 62. The caller must make sure that at + 1 is within `bytes`.
unsigned read16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<unsigned>(bytes[at]) | static_cast<unsigned>(bytes[at + 1]) << 8;
}

// The first bytes in hexadecimal, for a file of no known kind.
std::string hex_start(std::span<const std::uint8_t> bytes) {
    std::string out = "data beginning with";
    for (std::size_t i = 0; i < bytes.size() && i < 8; ++i) {
        char text[4];
        std::snprintf(text, sizeof text, " %02X", bytes[i]);
        out += text;
    }
    return out;
}

// Kinds that a package server might send in place of a program.
std::string describe_non_elf(std::span<const std::uint8_t> head) {
    if (head.empty()) return "an empty file";
    // Must come before the plain ar test, since a Debian package is itself an ar archive and would
    // match that too.
    if (starts_with(head, "!<arch>\ndebian-binary")) return "a Debian package";
    if (starts_with(head, "!<arch>")) return "an ar archive";
    if (starts_with(head, "\xED\xAB\xEE\xDB")) return "an RPM package";
    if (starts_with(head, "\x1F\x8B")) return "a gzip-compressed file";
    if (starts_with(head, "PK\x03\x04")) return "a zip archive";
    if (starts_with(head, "hsqs")) return "a bare squashfs image";
    if (starts_with(head, "#!")) return "a script";
    if (starts_with(head, "<")) return "an HTML or XML document";
    if (starts_with(head, "{") || starts_with(head, "[")) return "a JSON document";
    return hex_start(head);
}

}  // namespace

std::optional<std::string> not_an_elf_executable(std::span<const std::uint8_t> head) {
    if (!starts_with(head, "\x7F" "ELF")) return describe_non_elf(head);
    // The last field read below is the machine at bytes 18 and 19, hence 20.
    if (head.size() < 20) return std::string("a truncated ELF file");
    // Also what makes read16's byte order right for the fields that follow.
    if (head[4] != 2 || head[5] != 1) return std::string("an ELF file that is not 64-bit little-endian");
    const unsigned type = read16(head, 16);
    if (type == 1) return std::string("an ELF object file");
    if (type == 4) return std::string("an ELF core dump");
    if (type != 2 && type != 3) return "an ELF file of type " + std::to_string(type);
    const unsigned machine = read16(head, 18);
    // An ARM64 program, for example, has B7 00 here and is reported as machine 183.
    if (machine != 62) return "an ELF program for another processor (machine " + std::to_string(machine) + ")";
    return std::nullopt;
}

std::optional<std::string> not_an_appimage(std::span<const std::uint8_t> head) {
    if (auto other = not_an_elf_executable(head)) return other;
    // Needs no length check: the call above has already refused anything under 20 bytes.
    if (head[8] != 'A' || head[9] != 'I' || head[10] != 2) {
        return std::string("an ELF program without the AppImage type-2 magic");
    }
    return std::nullopt;
}

}  // namespace telvar::update
