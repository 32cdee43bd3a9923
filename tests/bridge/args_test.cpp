#include "bridge/args.hpp"

#include <gtest/gtest.h>

namespace telvar::bridge {
namespace {

using nlohmann::json;

constexpr ArgSpec kSpecs[] = {
    {"label", ArgType::String, true},
    {"count", ArgType::Integer, false},
    {"ratio", ArgType::Number, false},
    {"flag", ArgType::Bool, false},
    {"options", ArgType::Object, false},
    {"items", ArgType::Array, false},
    {"payload", ArgType::Any, false},
    {"onEvent", ArgType::Channel, false},
    {"bytes", ArgType::Bytes, false},
};

TEST(CheckArgs, AcceptsWellTypedArgumentsAndRejectsTheRest) {
    struct Case {
        const char* args;  // JSON text
        const char* error;  // nullptr: accepted
    };
    for (const Case& c : std::initializer_list<Case>{
             {R"({"label":"main"})", nullptr},
             {R"({"label":"main","unknown":[1,2]})", nullptr},
             {R"({"label":"main","count":-3,"ratio":0.5,"flag":false,"options":{},"items":[],
                  "payload":null,"onEvent":"__CHANNEL__:7","bytes":[0,255]})",
              nullptr},
             {R"({"label":"main","count":null,"ratio":null,"onEvent":null,"bytes":null})", nullptr},
             {R"({"label":"main","ratio":4})", nullptr},
             {R"({})", "invalid args `label` for command `close`: command close missing required key label"},
             {R"({"Label":"main"})",
              "invalid args `label` for command `close`: command close missing required key label"},
             {R"({"label":null})", "invalid args `label` for command `close`: expected a string, found null"},
             {R"({"label":3})", "invalid args `label` for command `close`: expected a string, found an integer"},
             {R"({"label":"m","count":1.5})",
              "invalid args `count` for command `close`: expected an integer, found a number"},
             {R"({"label":"m","count":"1"})",
              "invalid args `count` for command `close`: expected an integer, found a string"},
             {R"({"label":"m","ratio":"0.5"})",
              "invalid args `ratio` for command `close`: expected a number, found a string"},
             {R"({"label":"m","flag":1})",
              "invalid args `flag` for command `close`: expected a boolean, found an integer"},
             {R"({"label":"m","options":[]})",
              "invalid args `options` for command `close`: expected an object, found an array"},
             {R"({"label":"m","items":{}})",
              "invalid args `items` for command `close`: expected an array, found an object"},
             {R"({"label":"m","onEvent":"__CHANNEL__:x"})",
              "invalid args `onEvent` for command `close`: expected a channel, found a string"},
             {R"({"label":"m","onEvent":7})",
              "invalid args `onEvent` for command `close`: expected a channel, found an integer"},
             {R"({"label":"m","bytes":[256]})",
              "invalid args `bytes` for command `close`: expected bytes, found an array"},
             {R"({"label":"m","bytes":"AAEC"})",
              "invalid args `bytes` for command `close`: expected bytes, found a string"},
             {R"([])", "invalid args for command `close`: expected a JSON object of arguments, found an array"},
             {R"(null)", "invalid args for command `close`: expected a JSON object of arguments, found null"},
             {R"("label")", "invalid args for command `close`: expected a JSON object of arguments, found a string"},
         }) {
        SCOPED_TRACE(c.args);
        const auto error = check_args("close", kSpecs, json::parse(c.args));
        if (c.error == nullptr) {
            EXPECT_EQ(error, std::nullopt);
        } else {
            EXPECT_EQ(error, std::optional<std::string>(c.error));
        }
    }
}

TEST(CheckArgs, ReportsTheFirstDeclaredProblem) {
    const ArgSpec specs[] = {{"updateRid", ArgType::Integer, true}, {"bytesRid", ArgType::Integer, true}};
    EXPECT_EQ(check_args("install", specs, json::object({{"bytesRid", "x"}})),
              "invalid args `updateRid` for command `install`: command install missing required key updateRid");
}

TEST(CheckArgs, CommandsWithoutDeclaredArgumentsTakeAnything) {
    for (const char* text : {"null", "[]", "{}", "\"x\"", "3"}) {
        EXPECT_EQ(check_args("quit_app", {}, json::parse(text)), std::nullopt) << text;
    }
}

TEST(CheckArgs, RequiredAnyAcceptsNullButNotAbsence) {
    const ArgSpec specs[] = {{"payload", ArgType::Any, true}};
    EXPECT_EQ(check_args("emit", specs, json::parse(R"({"payload":null})")), std::nullopt);
    EXPECT_TRUE(check_args("emit", specs, json::object()).has_value());
}

TEST(ParseChannelRef, ReadsOnlyTheChannelForm) {
    struct Case {
        json value;
        std::optional<std::uint32_t> id;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"__CHANNEL__:0", 0u},
             {"__CHANNEL__:42", 42u},
             {"__CHANNEL__:4294967295", 4294967295u},
             {"__CHANNEL__:4294967296", std::nullopt},
             {"__CHANNEL__:", std::nullopt},
             {"__CHANNEL__:-1", std::nullopt},
             {"__CHANNEL__:+1", std::nullopt},
             {"__CHANNEL__: 1", std::nullopt},
             {"__CHANNEL__:1 ", std::nullopt},
             {"__CHANNEL__:12x", std::nullopt},
             {"__channel__:1", std::nullopt},
             {"x__CHANNEL__:1", std::nullopt},
             {json(1), std::nullopt},
             {json::object({{"id", 1}}), std::nullopt},
         }) {
        EXPECT_EQ(parse_channel_ref(c.value), c.id) << c.value.dump();
    }
}

TEST(ParseBytes, ReadsByteArraysAndBinaryValues) {
    EXPECT_EQ(parse_bytes(json::parse("[0, 1, 255]")), (std::vector<std::uint8_t>{0, 1, 255}));
    EXPECT_EQ(parse_bytes(json::parse("[]")), std::vector<std::uint8_t>{});
    EXPECT_EQ(parse_bytes(json::binary({9, 8})), (std::vector<std::uint8_t>{9, 8}));
    EXPECT_EQ(parse_bytes(json::array({json(7), json(-0)})), (std::vector<std::uint8_t>{7, 0}));
    for (const char* text : {"[256]", "[-1]", "[1.0]", "[\"1\"]", "[[1]]", "{}", "\"AQI=\"", "null"}) {
        EXPECT_EQ(parse_bytes(json::parse(text)), std::nullopt) << text;
    }
}

}  // namespace
}  // namespace telvar::bridge
