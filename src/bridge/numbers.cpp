/*
 * Turns a page's JSON number into an int within a given range, or into an error text for the page;
 * clamping is the separate way for values that should be adjusted and not refused.
 */
#include "bridge/numbers.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "bridge/args.hpp"
#include "bridge/texts.hpp"

namespace telvar::bridge {

std::optional<int> checked_int(double value, IntRange range) {
    if (!std::isfinite(value)) return std::nullopt;
    // Rounding comes before the range test, so 16777216.5 fits kCoordinateRange as 16777216, while
    // -0.5 becomes -1 and falls outside kSizeRange.
    const double floored = std::floor(value);
    // Compared as doubles, which hold every int exactly, before converting.
    if (floored < static_cast<double>(range.min) || floored > static_cast<double>(range.max)) return std::nullopt;
    return static_cast<int>(floored);
}

int clamped_int(std::int64_t value, IntRange range) {
    return static_cast<int>(std::clamp<std::int64_t>(value, range.min, range.max));
}

Result<int> int_argument(std::string_view command, const nlohmann::json& args, std::string_view name,
                         IntRange range) {
    const ArgSpec spec{name, ArgType::Number};
    if (auto error = check_args(command, std::span(&spec, 1), args)) return Failure{std::move(*error)};
    // The spec is required by default, so a missing or non-number member has already returned, and
    // neither at() nor get() throws here.
    const nlohmann::json& value = args.at(std::string(name));
    const double number = value.get<double>();
    if (auto checked = checked_int(number, range)) return *checked;
    char found[32];
    std::snprintf(found, sizeof found, "%g", number);
    return Failure{texts::number_out_of_range(command, name, range.min, range.max, found)};
}

}  // namespace telvar::bridge
