/*
 * Builds the bridge's message texts from fixed wording and the caller's values. Most go through
 * concat, which joins the pieces in order and inserts them unchanged. The two lines about dropped
 * calls first pass the command name through printable, as they are meant for standard error.
 */
#include "bridge/texts.hpp"

#include <cstdio>

namespace telvar::bridge::texts {

namespace {

// Adds up the sizes first so that the result is allocated once. The parts are only views, so what
// they show must live until the call returns; a temporary made in the call expression does.
std::string concat(std::initializer_list<std::string_view> parts) {
    std::size_t size = 0;
    for (auto part : parts) size += part.size();
    std::string out;
    out.reserve(size);
    for (auto part : parts) out.append(part);
    return out;
}

// A page may send any bytes as a command name; keep a stderr line one line
// long and free of terminal control sequences.
std::string printable(std::string_view text) {
    // Counts output characters, not input bytes, and is tested before each byte. A name of 120
    // plain bytes comes out whole, while 121 bytes give 120 and "...". An escape begun at 119
    // still finishes, so the result has at most 123 characters plus the dots.
    constexpr std::size_t kLimit = 120;
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (out.size() >= kLimit) {
            out += "...";
            break;
        }
        // Where char is signed, bytes from 0x80 up would be negative and count as below 0x20. As
        // unsigned they pass through unchanged.
        const auto byte = static_cast<unsigned char>(text[i]);
        // The backquote is escaped because it delimits the name in the line, the backslash so that
        // a typed "\x0a" differs from an escaped newline.
        if (byte < 0x20 || byte == 0x7f || byte == '`' || byte == '\\') {
            // An escape takes four characters and the terminating zero, which fits.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

}  // namespace

std::string not_allowed(std::string_view command) {
    return concat({"Command ", command, " not allowed by ACL"});
}

std::string plugin_not_found(std::string_view facility) {
    return concat({"plugin ", facility, " not found"});
}

std::string command_not_found(std::string_view command) {
    return concat({"Command ", command, " not found"});
}

std::string missing_argument(std::string_view command, std::string_view argument) {
    return concat({"invalid args `", argument, "` for command `", command, "`: command ", command,
                   " missing required key ", argument});
}

std::string wrong_argument_type(std::string_view command, std::string_view argument,
                                std::string_view expected, std::string_view found) {
    return concat({"invalid args `", argument, "` for command `", command, "`: expected ", expected,
                   ", found ", found});
}

std::string number_out_of_range(std::string_view command, std::string_view argument, int min, int max,
                                std::string_view found) {
    // concat takes views, so the numbers need strings that outlive the call.
    const std::string from = std::to_string(min);
    const std::string to = std::to_string(max);
    return concat({"invalid args `", argument, "` for command `", command, "`: expected a number from ", from,
                   " to ", to, ", found ", found});
}

std::string arguments_not_an_object(std::string_view command, std::string_view found) {
    return concat({"invalid args for command `", command, "`: expected a JSON object of arguments, found ",
                   found});
}

// The id is inserted as given. A JSON string sent as an id is dumped with its quotes, which gives:
// The resource id "7" is invalid.
std::string invalid_resource_id(std::string_view id) {
    return concat({"The resource id ", id, " is invalid."});
}

std::string resource_table_full() { return "the resource table has no ids left"; }

std::string path_has_no_parent() { return "path has no parent"; }

std::string path_has_no_basename() { return "path has no basename"; }

std::string too_many_path_segments(std::size_t limit) {
    return "paths have too many segments: more than " + std::to_string(limit) + " in all";
}

std::string unknown_base_directory(std::string_view name) {
    return concat({"unknown base directory ", name});
}

std::string base_directory_unavailable(std::string_view name, std::string_view reason) {
    return concat({"the ", name, " directory is not available: ", reason});
}

// The name is cleaned before it is joined, so the backquotes around it stay as they are.
std::string dropped_wrong_key(std::string_view command) {
    return concat({"telvar: dropped a page call of `", printable(command), "` with a wrong invoke key"});
}

std::string dropped_sub_frame(std::string_view command) {
    return concat({"telvar: dropped a page call of `", printable(command), "` from a sub-frame"});
}

}  // namespace telvar::bridge::texts
