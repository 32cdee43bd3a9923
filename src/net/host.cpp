// Hosts after the WHATWG URL Standard, section 3: the host parser with its
// IPv4, IPv6, opaque-host and domain-to-ASCII steps, and the host serializer.
#include <unicode/uidna.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "net/url_internal.hpp"

namespace telvar::net {
namespace {

using detail::is_ascii_digit;
using detail::is_ascii_hex_digit;
using detail::UrlError;

// URL Standard 3.2, "forbidden host code point".
bool is_forbidden_host_code_point(unsigned char c) {
    switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
        return true;
    default:
        return false;
    }
}

// URL Standard 3.2, "forbidden domain code point".
bool is_forbidden_domain_code_point(unsigned char c) {
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::vector<std::string_view> strictly_split_on_dots(std::string_view input) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = input.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(input.substr(start));
            return parts;
        }
        parts.push_back(input.substr(start, dot - start));
        start = dot + 1;
    }
}

// URL Standard 3.5, "IPv4 number parser". The value saturates above 2^32:
// every larger value fails the callers' range checks alike.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    constexpr std::uint64_t saturated = std::uint64_t{1} << 40;
    // 1. If input is the empty string, then return failure.
    if (input.empty()) return std::nullopt;
    // 3. Let R be 10.
    unsigned radix = 10;
    // 4. A "0x" or "0X" prefix means radix 16.
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        // 5. A leading zero means radix 8.
        input.remove_prefix(1);
        radix = 8;
    }
    // 6. If input is the empty string, then return (0, true).
    if (input.empty()) return 0;
    // 7-8. Every code point must be a radix-R digit.
    std::uint64_t output = 0;
    for (char c : input) {
        unsigned digit = 0;
        if (is_ascii_digit(c)) {
            digit = static_cast<unsigned>(c - '0');
        } else if (radix == 16 && is_ascii_hex_digit(c)) {
            digit = static_cast<unsigned>((c | 0x20) - 'a' + 10);
        } else {
            return std::nullopt;
        }
        if (digit >= radix) return std::nullopt;
        output = std::min(output * radix + digit, saturated);
    }
    // 9. Return (output, validationError).
    return output;
}

// URL Standard 3.5, "ends in a number checker".
bool ends_in_a_number(std::string_view input) {
    // 1. Let parts be the result of strictly splitting input on U+002E (.).
    std::vector<std::string_view> parts = strictly_split_on_dots(input);
    // 2. If the last item in parts is the empty string: if parts's size is 1,
    //    return false; remove the last item from parts.
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    // 3. Let last be the last item in parts.
    const std::string_view last = parts.back();
    // 4. If last is non-empty and contains only ASCII digits, return true.
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_ascii_digit(c); })) {
        return true;
    }
    // 5. If parsing last as an IPv4 number does not return failure, return true.
    // 6. Return false.
    return parse_ipv4_number(last).has_value();
}

// URL Standard 3.5, "IPv4 parser".
std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
    // 1. Let parts be the result of strictly splitting input on U+002E (.).
    std::vector<std::string_view> parts = strictly_split_on_dots(input);
    // 2. If the last item in parts is the empty string, then (validation
    //    error and) if parts's size is greater than 1, remove the last item.
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    // 3. If parts's size is greater than 4, return failure.
    if (parts.size() > 4) return std::nullopt;
    // 4-5. Parse every part as an IPv4 number; any failure fails.
    std::vector<std::uint64_t> numbers;
    for (const std::string_view part : parts) {
        const auto number = parse_ipv4_number(part);
        if (!number) return std::nullopt;
        numbers.push_back(*number);
    }
    // 7. If any but the last item in numbers is greater than 255, return failure.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    // 8. If the last item in numbers is >= 256^(5 - numbers's size), return failure.
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
    // 9-10. Let ipv4 be the last item in numbers, and remove it.
    std::uint64_t ipv4 = numbers.back();
    numbers.pop_back();
    // 11-12. Add each remaining number n times 256^(3 - counter).
    for (std::size_t counter = 0; counter < numbers.size(); ++counter) {
        ipv4 += numbers[counter] << (8 * (3 - counter));
    }
    // 13. Return ipv4.
    return static_cast<std::uint32_t>(ipv4);
}

// URL Standard 3.5, "IPv6 parser". `input` is the text inside the brackets.
std::optional<Ipv6Host> parse_ipv6(std::string_view input) {
    const std::ptrdiff_t size = static_cast<std::ptrdiff_t>(input.size());
    const auto at = [&](std::ptrdiff_t i) -> int {
        return i < size ? static_cast<unsigned char>(input[static_cast<std::size_t>(i)]) : -1;
    };
    constexpr int eof = -1;
    // 1. Let address be a new IPv6 address whose IPv6 pieces are all 0.
    Ipv6Host address;
    std::uint16_t* const pieces = address.pieces;
    // 2. Let pieceIndex be 0.
    int piece_index = 0;
    // 3. Let compress be null.
    std::optional<int> compress;
    // 4. Let pointer be a pointer for input.
    std::ptrdiff_t pointer = 0;
    // 5. If c is U+003A (:), then:
    if (at(pointer) == ':') {
        // 5.1. If remaining does not start with U+003A (:), return failure.
        if (at(pointer + 1) != ':') return std::nullopt;
        // 5.2. Increase pointer by 2.
        pointer += 2;
        // 5.3. Increase pieceIndex by 1 and then set compress to pieceIndex.
        compress = ++piece_index;
    }
    // 6. While c is not the EOF code point:
    while (at(pointer) != eof) {
        // 6.1. If pieceIndex is 8, return failure.
        if (piece_index == 8) return std::nullopt;
        // 6.2. If c is U+003A (:), then:
        if (at(pointer) == ':') {
            // 6.2.1. If compress is non-null, return failure.
            if (compress) return std::nullopt;
            // 6.2.2. Increase pointer and pieceIndex by 1, set compress to
            //        pieceIndex, and then continue.
            ++pointer;
            compress = ++piece_index;
            continue;
        }
        // 6.3. Let value and length be 0.
        unsigned value = 0;
        int length = 0;
        // 6.4. While length is less than 4 and c is an ASCII hex digit, take it.
        while (length < 4 && is_ascii_hex_digit(at(pointer))) {
            const int c = at(pointer);
            value = value * 0x10 + static_cast<unsigned>(is_ascii_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
            ++pointer;
            ++length;
        }
        // 6.5. If c is U+002E (.), then:
        if (at(pointer) == '.') {
            // 6.5.1. If length is 0, return failure.
            if (length == 0) return std::nullopt;
            // 6.5.2. Decrease pointer by length.
            pointer -= length;
            // 6.5.3. If pieceIndex is greater than 6, return failure.
            if (piece_index > 6) return std::nullopt;
            // 6.5.4. Let numbersSeen be 0.
            int numbers_seen = 0;
            // 6.5.5. While c is not the EOF code point:
            while (at(pointer) != eof) {
                // 6.5.5.1. Let ipv4Piece be null.
                std::optional<unsigned> ipv4_piece;
                // 6.5.5.2. If numbersSeen is greater than 0, then:
                if (numbers_seen > 0) {
                    // 6.5.5.2.1. If c is a U+002E (.) and numbersSeen is less
                    //            than 4, then increase pointer by 1.
                    // 6.5.5.2.2. Otherwise, return failure.
                    if (at(pointer) == '.' && numbers_seen < 4) {
                        ++pointer;
                    } else {
                        return std::nullopt;
                    }
                }
                // 6.5.5.3. If c is not an ASCII digit, return failure.
                if (!is_ascii_digit(at(pointer))) return std::nullopt;
                // 6.5.5.4. While c is an ASCII digit:
                while (is_ascii_digit(at(pointer))) {
                    // 6.5.5.4.1. Let number be c interpreted as decimal number.
                    const auto number = static_cast<unsigned>(at(pointer) - '0');
                    // 6.5.5.4.2. Set or extend ipv4Piece; a leading 0 fails.
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        return std::nullopt;
                    } else {
                        ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    // 6.5.5.4.3. If ipv4Piece is greater than 255, return failure.
                    if (*ipv4_piece > 255) return std::nullopt;
                    // 6.5.5.4.4. Increase pointer by 1.
                    ++pointer;
                }
                // 6.5.5.5. Set address[pieceIndex] to address[pieceIndex] × 0x100 + ipv4Piece.
                pieces[piece_index] = static_cast<std::uint16_t>(pieces[piece_index] * 0x100 + *ipv4_piece);
                // 6.5.5.6. Increase numbersSeen by 1.
                ++numbers_seen;
                // 6.5.5.7. If numbersSeen is 2 or 4, then increase pieceIndex by 1.
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            // 6.5.6. If numbersSeen is not 4, return failure.
            if (numbers_seen != 4) return std::nullopt;
            // 6.5.7. Break.
            break;
        }
        // 6.6. Otherwise, if c is U+003A (:):
        if (at(pointer) == ':') {
            // 6.6.1. Increase pointer by 1.
            ++pointer;
            // 6.6.2. If c is the EOF code point, return failure.
            if (at(pointer) == eof) return std::nullopt;
        } else if (at(pointer) != eof) {
            // 6.7. Otherwise, if c is not the EOF code point, return failure.
            return std::nullopt;
        }
        // 6.8. Set address[pieceIndex] to value.
        pieces[piece_index] = static_cast<std::uint16_t>(value);
        // 6.9. Increase pieceIndex by 1.
        ++piece_index;
    }
    if (compress) {
        // 7.1. Let swaps be pieceIndex − compress.
        int swaps = piece_index - *compress;
        // 7.2. Set pieceIndex to 7.
        piece_index = 7;
        // 7.3. While pieceIndex is not 0 and swaps is greater than 0, swap
        //      address[pieceIndex] with address[compress + swaps − 1], and
        //      then decrease both pieceIndex and swaps by 1.
        while (piece_index != 0 && swaps > 0) {
            std::swap(pieces[piece_index], pieces[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        // 8. Otherwise, if compress is null and pieceIndex is not 8, return failure.
        return std::nullopt;
    }
    // 9. Return address.
    return address;
}

// URL Standard 3.6, "IPv6 serializer".
std::string serialize_ipv6(const Ipv6Host& address) {
    // 2-3. compress is the first of the longest runs of 0 pieces, when
    //      that run is longer than one piece.
    std::optional<int> compress;
    int best_length = 1;
    for (int i = 0; i < 8;) {
        if (address.pieces[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address.pieces[j] == 0) ++j;
        if (j - i > best_length) {
            best_length = j - i;
            compress = i;
        }
        i = j;
    }
    // 1. Let output be the empty string.
    std::string output;
    // 4. Let ignore0 be false.
    bool ignore0 = false;
    // 5. For each pieceIndex in the range 0 to 7, inclusive:
    for (int piece_index = 0; piece_index < 8; ++piece_index) {
        // 5.1-5.2. Skip the zeros of the compressed run.
        if (ignore0 && address.pieces[piece_index] == 0) continue;
        ignore0 = false;
        // 5.3. If compress is pieceIndex, append "::" or ":" and start ignoring zeros.
        if (compress == piece_index) {
            output += piece_index == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        // 5.4. Append address[pieceIndex] as the shortest lowercase hexadecimal number.
        static constexpr char hex[] = "0123456789abcdef";
        const unsigned piece = address.pieces[piece_index];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = (piece >> shift) & 0xF;
            if (digit != 0 || started || shift == 0) {
                output += hex[digit];
                started = true;
            }
        }
        // 5.5. If pieceIndex is not 7, then append U+003A (:) to output.
        if (piece_index != 7) output += ':';
    }
    // 6. Return output.
    return output;
}

std::string serialize_ipv4(std::uint32_t address) {
    // URL Standard 3.6, "IPv4 serializer": four decimal numbers, most
    // significant first, joined by U+002E (.).
    std::string output;
    for (int shift = 24; shift >= 0; shift -= 8) {
        output += std::to_string((address >> shift) & 0xFF);
        if (shift != 0) output += '.';
    }
    return output;
}

// URL Standard 3.5, "opaque-host parser".
Result<Host, UrlError> parse_opaque_host(std::string_view input) {
    // 1. If input contains a forbidden host code point, return failure.
    for (char c : input) {
        if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) {
            return Failure{UrlError::InvalidHostCharacter};
        }
    }
    // 2-3. Validation errors only.
    // 4. Return the result of running UTF-8 percent-encode on input using the
    //    C0 control percent-encode set.
    if (input.empty()) return Host{EmptyHost{}};
    std::string text;
    detail::percent_encode(text, input, detail::in_c0_control_set);
    return Host{OpaqueHost{std::move(text)}};
}

// The one UTS #46 processor, with the options of URL Standard 3.5
// "domain to ASCII": CheckBidi and CheckJoiners on, nontransitional
// processing; UseSTD3ASCIIRules only when strict. CheckHyphens and
// VerifyDnsLength are applied through the error bits below. ICU's UIDNA
// objects are immutable and safe to share between threads.
const UIDNA* uts46(bool be_strict) {
    const auto open = [](std::uint32_t extra) -> const UIDNA* {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                          UIDNA_NONTRANSITIONAL_TO_UNICODE | extra,
                                      &status);
        return U_SUCCESS(status) ? idna : nullptr;
    };
    static const UIDNA* const lenient = open(0);
    static const UIDNA* const strict = open(UIDNA_USE_STD3_RULES);
    return be_strict ? strict : lenient;
}

}  // namespace

Result<std::string> domain_to_ascii(std::string_view domain, bool be_strict) {
    std::string result;
    const bool ascii = std::all_of(domain.begin(), domain.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii && !be_strict) {
        // An ASCII domain is only lowercased when not strict; its labels,
        // "xn--" ones included, are not validated (as browsers do).
        result.assign(domain);
        for (char& c : result) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
        }
    } else {
        // 1. Let result be the result of running UTS #46's ToASCII.
        const UIDNA* idna = uts46(be_strict);
        if (idna == nullptr || domain.size() > INT32_MAX / 4) return Failure{std::string("invalid domain")};
        const std::string input = detail::sanitize_utf8(domain);
        result.resize(input.size() * 4 + 64);
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        UErrorCode status = U_ZERO_ERROR;
        int32_t length = uidna_nameToASCII_UTF8(idna, input.data(), static_cast<int32_t>(input.size()),
                                                result.data(), static_cast<int32_t>(result.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            result.resize(static_cast<std::size_t>(length));
            info = UIDNA_INFO_INITIALIZER;
            status = U_ZERO_ERROR;
            length = uidna_nameToASCII_UTF8(idna, input.data(), static_cast<int32_t>(input.size()), result.data(),
                                            static_cast<int32_t>(result.size()), &info, &status);
        }
        if (U_FAILURE(status)) return Failure{std::string("invalid domain")};
        result.resize(static_cast<std::size_t>(length));
        // CheckHyphens is false: hyphen positions are no error. With
        // VerifyDnsLength false, neither are empty labels or lengths.
        std::uint32_t ignored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
        if (!be_strict) {
            ignored |= UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
        }
        // 2. If result is a failure value, return failure.
        if ((info.errors & ~ignored) != 0) return Failure{std::string("invalid domain")};
    }
    if (!be_strict) {
        // 3.1. If result is the empty string, return failure.
        if (result.empty()) return Failure{std::string("invalid domain")};
        // 3.2. If result contains a forbidden domain code point, return failure.
        for (char c : result) {
            if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
                return Failure{std::string("invalid domain")};
            }
        }
    }
    // 5. Return result.
    return result;
}

namespace detail {

// URL Standard 3.5, "host parser".
Result<Host, UrlError> parse_host(std::string_view input, bool is_opaque) {
    // 1. If input starts with U+005B ([), then:
    if (!input.empty() && input.front() == '[') {
        // 1.1. If input does not end with U+005D (]), return failure.
        if (input.size() < 2 || input.back() != ']') return Failure{UrlError::InvalidIpv6};
        // 1.2. Return the result of IPv6 parsing input without the brackets.
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return Failure{UrlError::InvalidIpv6};
        return Host{*address};
    }
    // 2. If isOpaque is true, then return the result of opaque-host parsing input.
    if (is_opaque) return parse_opaque_host(input);
    // 4. Let domain be the result of running UTF-8 decode without BOM on the
    //    percent-decoding of input.
    const std::string domain = sanitize_utf8(percent_decode(input));
    // 5. Let asciiDomain be the result of running domain to ASCII with domain and false.
    auto ascii_domain = domain_to_ascii(domain, false);
    // 6. If asciiDomain is failure, then return failure.
    if (!ascii_domain) return Failure{UrlError::InvalidDomain};
    // 7. If asciiDomain ends in a number, return the result of IPv4 parsing asciiDomain.
    if (ends_in_a_number(*ascii_domain)) {
        const auto address = parse_ipv4(*ascii_domain);
        if (!address) return Failure{UrlError::InvalidIpv4};
        return Host{Ipv4Host{*address}};
    }
    // 8. Return asciiDomain.
    return Host{DomainHost{std::move(*ascii_domain)}};
}

}  // namespace detail

// URL Standard 3.6, "host serializer".
std::string serialize_host(const Host& host) {
    struct Visitor {
        std::string operator()(const DomainHost& h) const { return h.ascii; }
        std::string operator()(const Ipv4Host& h) const { return serialize_ipv4(h.address); }
        std::string operator()(const Ipv6Host& h) const { return "[" + serialize_ipv6(h) + "]"; }
        std::string operator()(const OpaqueHost& h) const { return h.text; }
        std::string operator()(const EmptyHost&) const { return {}; }
    };
    return std::visit(Visitor{}, host);
}

}  // namespace telvar::net
