/*
 * Turns RFC 3339 text into a DateTime and back. Parsing moves a Reader over the text once, field
 * by field, and stops at the first problem with its message; range checks follow directly after
 * the field they concern, except that second 60 can be judged only once the offset is known.
 * Formatting trusts its input, and the checked variant tests the ranges before it hands the value
 * on.
 */
#include "update/date_time.hpp"

#include <cstdio>
#include <utility>

namespace telvar::update {
namespace {

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must already be 1..12, as it indexes the table. Both callers test the month first.
int days_in_month(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap_year(year) ? 29 : days[month - 1];
}

// Reads the text left to right; on failure `error` says why.
class Reader {
public:
    // Keeps only a view, so the text has to outlive the reader.
    explicit Reader(std::string_view text) : text_(text) {}

    // Exactly `count` decimal digits.
    bool digits(std::size_t count, const char* what, int& out) {
        // pos_ never passes the end of the text, so this unsigned subtraction cannot wrap. On
        // failure neither pos_ nor `out` changes. The callers ask for 2 or 4 digits, which an int
        // holds easily.
        if (text_.size() - pos_ < count) return fail(std::string("premature end of input in the ") + what);
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = text_[pos_ + i];
            if (c < '0' || c > '9') return fail(std::string("invalid ") + what);
            value = value * 10 + (c - '0');
        }
        pos_ += count;
        out = value;
        return true;
    }

    bool expect(char wanted, const char* what) {
        if (pos_ >= text_.size()) return fail(std::string("premature end of input: expected ") + what);
        if (text_[pos_] != wanted) return fail(std::string("expected ") + what);
        ++pos_;
        return true;
    }

    // Takes one character if it is either of the two. Unlike expect it leaves `error` alone,
    // because a mismatch may be fine; callers supply their own message.
    bool accept(char a, char b) {
        if (pos_ < text_.size() && (text_[pos_] == a || text_[pos_] == b)) {
            ++pos_;
            return true;
        }
        return false;
    }

    bool fail(std::string why) {
        error = std::move(why);
        return false;
    }

    bool at_end() const { return pos_ == text_.size(); }
    // The end of the text reads as '\0', which matches no character the parser looks for. A real
    // NUL in the text looks the same, so the end itself is tested with at_end.
    char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
    // Has no bounds check; call it only after peek has shown a character.
    void advance() { ++pos_; }

    std::string error;

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

Result<DateTime> parse_rfc3339(std::string_view text) {
    Reader in(text);
    DateTime dt;
    // full-date = date-fullyear "-" date-month "-" date-mday
    if (!in.digits(4, "year", dt.year)) return Failure{in.error};
    if (!in.expect('-', "'-' after the year")) return Failure{in.error};
    if (!in.digits(2, "month", dt.month)) return Failure{in.error};
    // Has to come before the day check, which looks the month up in a table.
    if (dt.month < 1 || dt.month > 12) return Failure{std::string("invalid month")};
    if (!in.expect('-', "'-' after the month")) return Failure{in.error};
    if (!in.digits(2, "day", dt.day)) return Failure{in.error};
    if (dt.day < 1 || dt.day > days_in_month(dt.year, dt.month)) {
        return Failure{std::string("invalid day for the month")};
    }
    // The separator "T"; the note of section 5.6 allows "t" too.
    if (!in.accept('T', 't')) return Failure{std::string(in.at_end() ? "missing time" : "expected 'T' before the time")};
    // partial-time = time-hour ":" time-minute ":" time-second [time-secfrac]
    if (!in.digits(2, "hour", dt.hour)) return Failure{in.error};
    if (dt.hour > 23) return Failure{std::string("invalid hour")};
    if (!in.expect(':', "':' after the hour")) return Failure{in.error};
    if (!in.digits(2, "minute", dt.minute)) return Failure{in.error};
    if (dt.minute > 59) return Failure{std::string("invalid minute")};
    if (!in.expect(':', "':' after the minute")) return Failure{in.error};
    if (!in.digits(2, "second", dt.second)) return Failure{in.error};
    // Lets 60 through for now; whether it is a real leap second depends on the offset, which is
    // read later.
    if (dt.second > 60) return Failure{std::string("invalid second")};
    if (in.peek() == '.') {
        in.advance();
        std::size_t count = 0;
        while (in.peek() >= '0' && in.peek() <= '9') {
            // Digits after the ninth are counted and skipped but not added, so the value stays at
            // most 999999999 and fits 32 bits.
            if (count < 9) dt.nanosecond = dt.nanosecond * 10 + static_cast<std::uint32_t>(in.peek() - '0');
            ++count;
            in.advance();
        }
        if (count == 0) return Failure{std::string("missing digits of the fractional second")};
        // Scales a short fraction to nanoseconds: ".123" gives 123, and six more factors of ten
        // make 123000000. With nine or more digits nothing is left to scale.
        for (std::size_t i = count; i < 9; ++i) dt.nanosecond *= 10;
    }
    // time-offset = "Z" / time-numoffset
    if (in.at_end()) return Failure{std::string("missing time-zone offset")};
    if (!in.accept('Z', 'z')) {
        const char sign = in.peek();
        if (sign != '+' && sign != '-') return Failure{std::string("invalid time-zone offset")};
        in.advance();
        int hours = 0;
        int minutes = 0;
        if (!in.digits(2, "offset hour", hours)) return Failure{in.error};
        if (hours > 23) return Failure{std::string("invalid offset hour")};
        if (!in.expect(':', "':' in the offset")) return Failure{in.error};
        if (!in.digits(2, "offset minute", minutes)) return Failure{in.error};
        if (minutes > 59) return Failure{std::string("invalid offset minute")};
        // The sign covers hours and minutes together: "-05:30" becomes -330.
        dt.offset_minutes = (sign == '-' ? -1 : 1) * (hours * 60 + minutes);
    }
    if (!in.at_end()) return Failure{std::string("trailing characters after the date-time")};
    // Section 5.7: a leap second is the 61st second of the last minute of
    // a UTC day, 23:59:60Z, in whatever offset it is written.
    if (dt.second == 60) {
        constexpr int kMinutesPerDay = 24 * 60;
        // Local time minus offset can fall outside the day, and % keeps a negative sign, hence the
        // second step. 05:29:60+05:30 gives 329 - 330 = -1, which wraps to 1439, or 23:59 UTC, and
        // is accepted.
        const int utc = ((dt.hour * 60 + dt.minute - dt.offset_minutes) % kMinutesPerDay + kMinutesPerDay) %
                        kMinutesPerDay;
        if (utc != kMinutesPerDay - 1) return Failure{std::string("invalid leap second: not at 23:59 UTC")};
    }
    return dt;
}

std::string format_rfc3339(const DateTime& v) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", v.year, v.month, v.day, v.hour, v.minute,
                  v.second);
    std::string out = buffer;
    // Nine padded digits keep the leading zeros: 5 is written as ".000000005", while 120000000
    // becomes ".12". Since the value is not zero, the trimming stops at a non-zero digit.
    if (v.nanosecond != 0) {
        std::snprintf(buffer, sizeof buffer, ".%09u", v.nanosecond);
        std::string fraction = buffer;
        while (fraction.back() == '0') fraction.pop_back();
        out += fraction;
    }
    if (v.offset_minutes == 0) {
        out += 'Z';
    } else {
        // Splitting the negative number itself would give -5 and -30 for -330, and would lose the
        // sign for -30, so the sign is written separately.
        const int magnitude = v.offset_minutes < 0 ? -v.offset_minutes : v.offset_minutes;
        std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", v.offset_minutes < 0 ? '-' : '+', magnitude / 60,
                      magnitude % 60);
        out += buffer;
    }
    return out;
}

std::optional<std::string> try_format_rfc3339(const DateTime& v) {
    // The month test stands before days_in_month so that && protects the table lookup. Second 60
    // passes on its range alone, without the 23:59 UTC test of the parser.
    const bool in_range = v.year >= 0 && v.year <= 9999 && v.month >= 1 && v.month <= 12 && v.day >= 1 &&
                          v.day <= days_in_month(v.year, v.month) && v.hour >= 0 && v.hour <= 23 && v.minute >= 0 &&
                          v.minute <= 59 && v.second >= 0 && v.second <= 60 && v.nanosecond < 1000000000 &&
                          v.offset_minutes > -24 * 60 && v.offset_minutes < 24 * 60;
    if (!in_range) return std::nullopt;
    return format_rfc3339(v);
}

}  // namespace telvar::update
