// Date-times of RFC 3339, section 5.6: "2020-06-22T19:25:57Z",
// "2020-06-22T19:25:57.123+02:00". Strict: every field present with its
// fixed number of digits, a real calendar date, an offset always present.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace telvar::update {

struct DateTime {
    int year = 0;   // 0000..9999
    int month = 0;  // 1..12
    int day = 0;    // 1..28/29/30/31
    int hour = 0;
    int minute = 0;
    int second = 0;                // 0..60; 60 only for a leap second at 23:59 UTC
    std::uint32_t nanosecond = 0;  // fractional digits beyond the ninth are dropped
    int offset_minutes = 0;        // local time minus UTC; "Z" and "-00:00" are 0

    friend bool operator==(const DateTime&, const DateTime&) = default;
};

// The error text names the problem ("invalid month", "missing time-zone
// offset", ...).
Result<DateTime> parse_rfc3339(std::string_view text);

// "2020-06-22T19:25:57Z" for offset 0, "+02:00" style otherwise; the fraction
// only when non-zero, without trailing zeros.
std::string format_rfc3339(const DateTime& value);

// format_rfc3339 of a value whose every field is in its range (as a parsed
// one always is); nothing otherwise.
std::optional<std::string> try_format_rfc3339(const DateTime& value);

}  // namespace telvar::update
