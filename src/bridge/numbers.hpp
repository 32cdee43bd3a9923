// Numbers from pages turned into the ints that GTK and GDK take, checked:
// converting a double outside an int's range is undefined behaviour, and a
// page may send any number JSON can write.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "base/result.hpp"

namespace telvar::bridge {

struct IntRange {
    int min;
    int max;
};

// Far beyond any screen, and small enough that a coordinate or size times a
// scale factor, or two of them added, still fits an int.
inline constexpr IntRange kCoordinateRange{-(1 << 24), 1 << 24};
inline constexpr IntRange kSizeRange{0, 1 << 24};

// The number rounded down, when it is finite and the result lies in
// `range`; nothing otherwise.
[[nodiscard]] std::optional<int> checked_int(double value, IntRange range);

// The value moved into `range` (for numbers of the program's own files,
// where the nearest usable value serves better than a refusal).
[[nodiscard]] int clamped_int(std::int64_t value, IntRange range);

// args[name], a JSON number, as an int of `range`; otherwise the page's
// error text naming the command and the argument:
//   invalid args `x` for command `monitor_from_point`: expected a number
//   from -16777216 to 16777216, found 1e+300
[[nodiscard]] Result<int> int_argument(std::string_view command, const nlohmann::json& args, std::string_view name,
                                       IntRange range);

}  // namespace telvar::bridge
