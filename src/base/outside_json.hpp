// Reading JSON that comes from outside the program: files, network answers,
// page calls. Copying and destroying a parsed document recurse once per
// level, so a deeply nested text would end the program on a full stack long
// after parsing; every such text is measured before a document is built,
// against one bound for all of them.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace telvar {

inline constexpr int kMaxJsonDepth = 128;

struct JsonInputError {
    enum class Kind { TooDeep, Syntax };
    Kind kind;
    // "nested deeper than 128 levels", or the parser's message without its
    // "[json.exception...] " prefix.
    std::string message;
};

// Whether brackets nest deeper than `limit`, outside of strings. Every
// array or object of a document is one bracket pair of its text, so a text
// that passes builds no deeper document, valid JSON or not.
inline bool json_nests_deeper_than(std::string_view text, int limit = kMaxJsonDepth) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// Parses `text`, refusing it before parsing when it nests deeper than
// kMaxJsonDepth. `callback` sees the parse events as nlohmann's parser
// gives them.
inline Result<nlohmann::json, JsonInputError> parse_outside_json(std::string_view text,
                                                                nlohmann::json::parser_callback_t callback = nullptr) {
    if (json_nests_deeper_than(text)) {
        return Failure{JsonInputError{JsonInputError::Kind::TooDeep,
                                      "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"}};
    }
    try {
        return nlohmann::json::parse(text.begin(), text.end(), std::move(callback));
    } catch (const nlohmann::json::exception& e) {
        std::string_view what = e.what();
        if (const auto end = what.find("] "); !what.empty() && what.front() == '[' && end != std::string_view::npos) {
            what.remove_prefix(end + 2);
        }
        return Failure{JsonInputError{JsonInputError::Kind::Syntax, std::string(what)}};
    }
}

}  // namespace telvar
