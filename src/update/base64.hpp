// Strict Base64 decoding: the standard alphabet of RFC 4648, section 4,
// with "=" padding required and canonical and no stray bits in the last
// symbol (section 3.5). Any byte sequence is valid input.
//
// How malformed input is reported, checked in this order:
//  1. A length of 4k+1 whose last byte is neither "=" nor a symbol of the
//     alphabet: that byte is an invalid symbol (a trailing new line is the
//     usual cause, so it is named before anything earlier).
//  2. Every byte before the final group (the last 4 bytes when the length is
//     a multiple of 4, otherwise the last length mod 4 bytes) must be a symbol
//     of the alphabet; the first that is not, "=" included, is an invalid
//     symbol at its offset.
//  3. In the final group, "=" is allowed only from its third position on and
//     only at its end: "=" in position 1 or 2 is an invalid symbol at its
//     offset; a symbol after "=" makes the first "=" of the group the invalid
//     symbol; any other byte outside the alphabet is an invalid symbol.
//  4. A final group of a single symbol: invalid length (the input's length).
//  5. Symbols plus padding of the final group not making 4: invalid padding.
//  6. Non-zero bits in the last symbol that encode no output bit: invalid
//     last symbol, at its offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace telvar::update {

struct Base64Error {
    enum class Kind { InvalidSymbol, InvalidLength, InvalidLastSymbol, InvalidPadding };
    Kind kind;
    std::uint8_t byte = 0;    // the offending byte, for the two symbol kinds
    std::size_t offset = 0;   // its offset; the input length for InvalidLength

    // "Invalid symbol 61, offset 1.", "Invalid input length: 5",
    // "Invalid last symbol 66, offset 1.", "Invalid padding".
    std::string message() const;
    friend bool operator==(const Base64Error&, const Base64Error&) = default;
};

Result<std::vector<std::uint8_t>, Base64Error> decode_base64(std::string_view text);

}  // namespace telvar::update
