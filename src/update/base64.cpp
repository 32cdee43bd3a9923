/*
 * Decodes Base64 text into bytes, or reports the byte or length that made it unacceptable. A table
 * built at compile time maps each input byte to its 6-bit value or to a marker for bytes outside
 * the alphabet. decode_base64 runs through the whole groups first and treats the last group apart,
 * since padding may appear only there. The order of the checks matters, because the first to fail
 * decides the error.
 */
#include "update/base64.hpp"

#include <array>

namespace telvar::update {
namespace {

// Real values end at 63, so this marker cannot collide with one. The pad character is marked
// invalid too, which is how padding before the final group gets rejected.
constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> table{};
    table.fill(kInvalid);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return table;
}

constexpr std::array<std::uint8_t, 256> kTable = make_table();

// The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
std::uint8_t value_of(char c) { return kTable[static_cast<unsigned char>(c)]; }

Base64Error invalid_symbol(std::size_t offset, char c) {
    return {Base64Error::Kind::InvalidSymbol, static_cast<std::uint8_t>(c), offset};
}

}  // namespace

std::string Base64Error::message() const {
    switch (kind) {
        case Kind::InvalidSymbol:
            return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
        case Kind::InvalidLength:
            return "Invalid input length: " + std::to_string(offset);
        case Kind::InvalidLastSymbol:
            return "Invalid last symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
        case Kind::InvalidPadding:
            break;
    }
    return "Invalid padding";
}

Result<std::vector<std::uint8_t>, Base64Error> decode_base64(std::string_view text) {
    const std::size_t length = text.size();
    const std::size_t remainder = length % 4;

    // Rule 1 of the header.
    if (remainder == 1 && text.back() != kPad && value_of(text.back()) == kInvalid) {
        return Failure{invalid_symbol(length - 1, text.back())};
    }

    // Rule 2: whole groups before the final one.
    const std::size_t final_start = remainder != 0 ? length - remainder : (length >= 4 ? length - 4 : 0);
    std::vector<std::uint8_t> out;
    out.reserve(length / 4 * 3 + 3);
    for (std::size_t i = 0; i < final_start; i += 4) {
        std::uint32_t group = 0;
        for (std::size_t j = i; j < i + 4; ++j) {
            const std::uint8_t v = value_of(text[j]);
            if (v == kInvalid) return Failure{invalid_symbol(j, text[j])};
            group = group << 6 | v;
        }
        // The group holds 24 bits; each narrowing cast keeps the low 8 of what was shifted down.
        out.push_back(static_cast<std::uint8_t>(group >> 16));
        out.push_back(static_cast<std::uint8_t>(group >> 8));
        out.push_back(static_cast<std::uint8_t>(group));
    }

    // Rule 3: the final group.
    std::uint32_t bits = 0;
    std::size_t symbols = 0;
    std::size_t padding = 0;
    std::size_t first_pad = 0;
    char last_symbol = 0;
    for (std::size_t j = final_start; j < length; ++j) {
        const char c = text[j];
        const std::size_t position = j - final_start;
        if (c == kPad) {
            if (position < 2) return Failure{invalid_symbol(j, c)};
            if (padding == 0) first_pad = j;
            ++padding;
            continue;
        }
        // "TQ=A" is reported at offset 2, the first "=", not at the "A".
        if (padding > 0) return Failure{invalid_symbol(first_pad, kPad)};
        const std::uint8_t v = value_of(c);
        if (v == kInvalid) return Failure{invalid_symbol(j, c)};
        bits = bits << 6 | v;
        last_symbol = c;
        ++symbols;
    }

    // Empty input is valid and decodes to no bytes; it must leave before the symbol count is
    // checked.
    if (length == 0) return out;
    // Rule 4.
    if (symbols < 2) return Failure{Base64Error{Base64Error::Kind::InvalidLength, 0, final_start + symbols}};
    // Rule 5.
    if ((symbols + padding) % 4 != 0) return Failure{Base64Error{Base64Error::Kind::InvalidPadding}};
    // Rule 6: 2 symbols carry 1 byte and 4 spare bits, 3 carry 2 bytes and
    // 2 spare bits, 4 carry 3 bytes exactly.
    const std::size_t bytes = symbols * 6 / 8;
    const std::size_t spare = symbols * 6 - bytes * 8;
    // "TR==" fails here: R is 17, whose low 4 bits are 0001, while "TQ==" passes because Q is 16.
    if ((bits & ((1u << spare) - 1)) != 0) {
        return Failure{Base64Error{Base64Error::Kind::InvalidLastSymbol, static_cast<std::uint8_t>(last_symbol),
                                   final_start + symbols - 1}};
    }
    bits >>= spare;
    // Emits the highest byte first, matching the order of the whole groups.
    for (std::size_t k = bytes; k > 0; --k) out.push_back(static_cast<std::uint8_t>(bits >> ((k - 1) * 8)));
    return out;
}

}  // namespace telvar::update
