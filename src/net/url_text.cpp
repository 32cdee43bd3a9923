// Code-unit classes, UTF-8 repair and percent-encoding for the URL parser.
#include "net/url_internal.hpp"

namespace telvar::net::detail {

const char* error_text(UrlError error) {
    switch (error) {
    case UrlError::RelativeWithoutBase: return "relative URL without a base";
    case UrlError::InvalidBase: return "invalid base URL";
    case UrlError::EmptyHost: return "empty host";
    case UrlError::InvalidPort: return "invalid port number";
    case UrlError::InvalidIpv4: return "invalid IPv4 address";
    case UrlError::InvalidIpv6: return "invalid IPv6 address";
    case UrlError::InvalidDomain: return "invalid domain";
    case UrlError::InvalidHostCharacter: return "invalid host character";
    }
    // Reached only if `error` holds a value outside the enumerators; the switch has no default.
    return "invalid URL";
}

// These classes take an int, so a negative `char` (a byte from 0x80 up where `char` is signed)
// matches no range, and the locale plays no part.
bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex_digit(int c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_ascii_alphanumeric(int c) { return is_ascii_alpha(c) || is_ascii_digit(c); }

// Well-formed input comes back unchanged. The output can outgrow the reserve, since one bad byte
// becomes the three bytes of U+FFFD.
std::string sanitize_utf8(std::string_view bytes) {
    static constexpr char replacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        // WHATWG Encoding 9.1.1, UTF-8 decoder: the lead byte fixes the
        // number of continuation bytes and the range of the first one.
        std::size_t needed = 0;
        unsigned char lower = 0x80;
        unsigned char upper = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            needed = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            needed = 2;
            // A narrowed first range rules out overlong forms (after E0 and F0), surrogates (after
            // ED) and values above U+10FFFF (after F4).
            if (lead == 0xE0) lower = 0xA0;
            if (lead == 0xED) upper = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            needed = 3;
            if (lead == 0xF0) lower = 0x90;
            if (lead == 0xF4) upper = 0x8F;
        } else {
            // 0x80 to 0xC1 and 0xF5 to 0xFF cannot start a sequence, so each such byte is replaced
            // by itself.
            out += replacement;
            ++i;
            continue;
        }
        std::size_t seen = 0;
        while (seen < needed && i + 1 + seen < bytes.size()) {
            const auto byte = static_cast<unsigned char>(bytes[i + 1 + seen]);
            if (byte < lower || byte > upper) break;
            // Only the first continuation byte has a narrowed range; later ones may be anything
            // from 0x80 to 0xBF.
            lower = 0x80;
            upper = 0xBF;
            ++seen;
        }
        if (seen == needed) {
            out.append(bytes.substr(i, 1 + needed));
        } else {
            // The bytes seen so far are one maximal subpart; the byte that
            // broke the sequence is read again on its own.
            out += replacement;
        }
        // Moves past the lead and the accepted bytes only, so at least one byte is consumed each
        // turn. For E2 82 41, `seen` is 1: one U+FFFD goes out, `i` advances by 2 and 0x41 is then
        // copied as "A".
        i += 1 + seen;
    }
    return out;
}

// URL Standard 1.3. Code points above U+007E fall in every set, so each of
// their UTF-8 code units (0x80 and above) does too.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }

bool in_fragment_set(unsigned char c) {
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}

bool in_query_set(unsigned char c) {
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}

bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }

bool in_path_set(unsigned char c) {
    return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}

// The range '[' to '^' covers '[', '\', ']' and '^'.
bool in_userinfo_set(unsigned char c) {
    return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
           (c >= '[' && c <= '^') || c == '|';
}

// '%' is in none of the sets above, so escapes already in the text pass through unchanged. A space
// (0x20) in a set becomes "%20".
void percent_encode_byte(std::string& out, unsigned char c, bool (*in_set)(unsigned char)) {
    static constexpr char hex[] = "0123456789ABCDEF";
    if (in_set(c)) {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 0xF];
    } else {
        out += static_cast<char>(c);
    }
}

void percent_encode(std::string& out, std::string_view text, bool (*in_set)(unsigned char)) {
    for (char c : text) percent_encode_byte(out, static_cast<unsigned char>(c), in_set);
}

// Decodes in a single pass: "%2541" gives "%41", not "A". The result may be ill-formed UTF-8, as
// any byte value can come out.
std::string percent_decode(std::string_view text) {
    // Relies on the caller having checked for a hex digit; any other character would give a
    // meaningless value.
    const auto hex_value = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return c - 'A' + 10;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A '%' without two hex digits after it, as in "%4" at the end or "%zz", is kept
        // literally.
        if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex_digit(text[i + 1]) &&
            is_ascii_hex_digit(text[i + 2])) {
            // For "%2F" this is 2 * 16 + 15 = 47, the code of '/'.
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace telvar::net::detail
