#include "bridge/numbers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace telvar::bridge {
namespace {

using nlohmann::json;

TEST(CheckedInt, TakesFiniteNumbersInRangeRoundedDown) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    struct Case {
        double value;
        std::optional<int> coordinate;
        std::optional<int> size;
    };
    const std::optional<int> none;
    for (const Case& c : std::initializer_list<Case>{
             {0, 0, 0},
             {1.9, 1, 1},
             {-0.5, -1, none},
             {16777216, 16777216, 16777216},
             {16777216.5, 16777216, 16777216},
             {16777217, none, none},
             {-16777216, -16777216, none},
             {-16777216.5, none, none},
             {2147483648.0, none, none},
             {-2147483649.0, none, none},
             {1e300, none, none},
             {-1e300, none, none},
             {std::numeric_limits<double>::max(), none, none},
             {kInf, none, none},
             {-kInf, none, none},
             {std::nan(""), none, none},
         }) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(checked_int(c.value, kCoordinateRange), c.coordinate);
        EXPECT_EQ(checked_int(c.value, kSizeRange), c.size);
    }
}

TEST(ClampedInt, MovesValuesIntoTheRange) {
    EXPECT_EQ(clamped_int(5, kSizeRange), 5);
    EXPECT_EQ(clamped_int(-5, kSizeRange), 0);
    EXPECT_EQ(clamped_int(4294967295LL, kSizeRange), 1 << 24);
    EXPECT_EQ(clamped_int(-2147483648LL, kCoordinateRange), -(1 << 24));
    EXPECT_EQ(clamped_int(INT64_MAX, kCoordinateRange), 1 << 24);
}

TEST(IntArgument, NamesTheCommandAndTheArgument) {
    struct Case {
        json args;
        std::optional<int> value;
        const char* error;
    };
    // JSON text cannot write an infinity (the parser refuses 1e999), but a
    // value built natively can hold one.
    for (const Case& c : std::initializer_list<Case>{
             {{{"x", 12.7}}, 12, nullptr},
             {{{"x", -3}}, -3, nullptr},
             {{{"x", 1e300}}, std::nullopt,
              "invalid args `x` for command `monitor_from_point`: expected a number from -16777216 to 16777216, "
              "found 1e+300"},
             {{{"x", std::numeric_limits<double>::infinity()}}, std::nullopt,
              "invalid args `x` for command `monitor_from_point`: expected a number from -16777216 to 16777216, "
              "found inf"},
             {{{"x", "3"}}, std::nullopt,
              "invalid args `x` for command `monitor_from_point`: expected a number, found a string"},
             {json::object(), std::nullopt,
              "invalid args `x` for command `monitor_from_point`: command monitor_from_point missing required key x"},
         }) {
        SCOPED_TRACE(c.args.dump());
        const auto got = int_argument("monitor_from_point", c.args, "x", kCoordinateRange);
        if (c.value) {
            ASSERT_TRUE(got.ok()) << got.error();
            EXPECT_EQ(got.value(), *c.value);
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error(), c.error);
        }
    }
}

}  // namespace
}  // namespace telvar::bridge
