/*
 * Checks the JSON arguments of a command against a list of specs and turns two special JSON forms,
 * channel references and byte lists, into C++ values. The check walks the specs and stops at the
 * first mismatch, whose text is built from the expected type and the kind of value found. Both
 * parsers also serve as the type tests for their forms, so a value that passes the check also
 * parses.
 */
#include "bridge/args.hpp"

#include <charconv>

#include "bridge/texts.hpp"

namespace telvar::bridge {

namespace {

constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

std::string_view describe(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return "a boolean";
        case nlohmann::json::value_t::string: return "a string";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned: return "an integer";
        case nlohmann::json::value_t::number_float: return "a number";
        case nlohmann::json::value_t::object: return "an object";
        case nlohmann::json::value_t::array: return "an array";
        case nlohmann::json::value_t::binary: return "binary data";
        case nlohmann::json::value_t::discarded: break;
    }
    return "an invalid value";
}

std::string_view expected_text(ArgType type) {
    switch (type) {
        case ArgType::String: return "a string";
        case ArgType::Number: return "a number";
        case ArgType::Integer: return "an integer";
        case ArgType::Bool: return "a boolean";
        case ArgType::Object: return "an object";
        case ArgType::Array: return "an array";
        case ArgType::Any: return "any value";
        case ArgType::Channel: return "a channel";
        case ArgType::Bytes: return "bytes";
    }
    return "a value";
}

// Integer refuses 3.0, which JSON stores as a float, while Number takes both kinds. Channel and
// Bytes run the full parse and drop its result, so a Bytes check costs a copy of the data.
bool has_type(const nlohmann::json& value, ArgType type) {
    switch (type) {
        case ArgType::String: return value.is_string();
        case ArgType::Number: return value.is_number();
        case ArgType::Integer: return value.is_number_integer();
        case ArgType::Bool: return value.is_boolean();
        case ArgType::Object: return value.is_object();
        case ArgType::Array: return value.is_array();
        case ArgType::Any: return true;
        case ArgType::Channel: return parse_channel_ref(value).has_value();
        case ArgType::Bytes: return parse_bytes(value).has_value();
    }
    return false;
}

}  // namespace

// An empty result means the arguments are acceptable; otherwise it holds the error text. Members
// that no spec names are not looked at.
std::optional<std::string> check_args(std::string_view command, std::span<const ArgSpec> specs,
                                      const nlohmann::json& args) {
    // Without specs even a non-object passes, so this test must stay ahead of the next one.
    if (specs.empty()) return std::nullopt;
    if (!args.is_object()) return texts::arguments_not_an_object(command, describe(args));
    const auto& members = args.get_ref<const nlohmann::json::object_t&>();
    for (const ArgSpec& spec : specs) {
        const auto it = members.find(spec.name);
        if (it == members.end()) {
            if (spec.required) return texts::missing_argument(command, spec.name);
            continue;
        }
        const nlohmann::json& value = it->second;
        // Null counts as absent for an optional argument; for a required one it goes on to the
        // type test, which only Any passes.
        if (value.is_null() && spec.type != ArgType::Any && !spec.required) continue;
        if (!has_type(value, spec.type)) {
            return texts::wrong_argument_type(command, spec.name, expected_text(spec.type), describe(value));
        }
    }
    return std::nullopt;
}

std::optional<std::uint32_t> parse_channel_ref(const nlohmann::json& value) {
    if (!value.is_string()) return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    if (!std::string_view(text).starts_with(kChannelPrefix)) return std::nullopt;
    const char* first = text.data() + kChannelPrefix.size();
    const char* last = text.data() + text.size();
    // from_chars alone would accept a leading '-' for signed types only; an
    // unsigned parse still needs "only digits, at least one".
    if (first == last || *first < '0' || *first > '9') return std::nullopt;
    std::uint32_t id = 0;
    const auto [end, error] = std::from_chars(first, last, id);
    // "__CHANNEL__:7" gives 7; "__CHANNEL__:7x" stops before the end and "__CHANNEL__:4294967296"
    // overflows 32 bits, so both are refused.
    if (error != std::errc() || end != last) return std::nullopt;
    return id;
}

// An empty array gives an empty vector, which is distinct from the nullopt of a failed parse.
std::optional<std::vector<std::uint8_t>> parse_bytes(const nlohmann::json& value) {
    if (value.is_binary()) {
        const auto& binary = value.get_binary();
        return std::vector<std::uint8_t>(binary.begin(), binary.end());
    }
    if (!value.is_array()) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(value.size());
    for (const auto& element : value) {
        if (!element.is_number_integer()) return std::nullopt;
        if (element.is_number_unsigned()) {
            const auto n = element.get<std::uint64_t>();
            // The range test comes before the cast, which would turn 256 into 0.
            if (n > 255) return std::nullopt;
            bytes.push_back(static_cast<std::uint8_t>(n));
        } else {
            // The signed form can also hold non-negative numbers, for instance when the value was
            // built from a C++ int, so both bounds are tested.
            const auto n = element.get<std::int64_t>();
            if (n < 0 || n > 255) return std::nullopt;
            bytes.push_back(static_cast<std::uint8_t>(n));
        }
    }
    return bytes;
}

}  // namespace telvar::bridge
