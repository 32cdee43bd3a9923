// Declared arguments of page commands, checked before a command runs.
//
// A command declares its members; `check_args` rejects a call whose argument
// value is not a JSON object, lacks a required member, or has a member of the
// wrong type. Members not declared are ignored. An optional member that is
// absent or JSON null counts as not given. The texts name the member and the
// short command name (see bridge/texts.hpp):
//   invalid args `label` for command `close`: command close missing required key label
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace telvar::bridge {

enum class ArgType {
    String,
    Number,   // any JSON number
    Integer,  // a JSON number written without fraction or exponent
    Bool,
    Object,
    Array,
    Any,      // any JSON value, null included
    Channel,  // a page channel reference: "__CHANNEL__:" + decimal id
    Bytes,    // a JSON binary value or an array of integers 0..255
};

struct ArgSpec {
    std::string_view name;
    ArgType type;
    bool required = true;
};

std::optional<std::string> check_args(std::string_view command, std::span<const ArgSpec> specs,
                                      const nlohmann::json& args);

// The id of a channel reference, or nullopt when `value` is not one.
std::optional<std::uint32_t> parse_channel_ref(const nlohmann::json& value);

// The bytes of a Bytes value, or nullopt when `value` is not one.
std::optional<std::vector<std::uint8_t>> parse_bytes(const nlohmann::json& value);

}  // namespace telvar::bridge
