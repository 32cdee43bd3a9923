// Pieces of the URL parser shared by its units; not part of the module's
// contract. All strings here are UTF-8; the parser works on UTF-8 code units,
// which is equivalent to working on code points because every code point
// above U+007E is treated alike by each state and by every percent-encode set.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "net/url.hpp"

namespace telvar::net::detail {

// The parser's failures. Their texts come from error_text() alone.
enum class UrlError {
    RelativeWithoutBase,
    InvalidBase,
    EmptyHost,
    InvalidPort,
    InvalidIpv4,
    InvalidIpv6,
    InvalidDomain,
    InvalidHostCharacter,
};

const char* error_text(UrlError error);

// WHATWG Encoding "UTF-8 decode" with replacement, re-encoded: every
// ill-formed sequence (maximal subpart) becomes U+FFFD.
std::string sanitize_utf8(std::string_view bytes);

// URL Standard 1.3, percent-encode sets, as predicates on one UTF-8 code unit.
bool in_c0_control_set(unsigned char c);
bool in_fragment_set(unsigned char c);
bool in_query_set(unsigned char c);
bool in_special_query_set(unsigned char c);
bool in_path_set(unsigned char c);
bool in_userinfo_set(unsigned char c);

// Appends `c`, percent-encoded when `in_set(c)`.
void percent_encode_byte(std::string& out, unsigned char c, bool (*in_set)(unsigned char));
void percent_encode(std::string& out, std::string_view text, bool (*in_set)(unsigned char));

// URL Standard 1.3, "percent-decode" of a byte sequence.
std::string percent_decode(std::string_view text);

bool is_ascii_alpha(int c);
bool is_ascii_digit(int c);
bool is_ascii_hex_digit(int c);
bool is_ascii_alphanumeric(int c);

// URL Standard 3.5, "host parser". `input` is UTF-8.
Result<Host, UrlError> parse_host(std::string_view input, bool is_opaque);

}  // namespace telvar::net::detail
