/*
 * Decodes minisign key and signature files and checks a package against them with libsodium.
 * verify_release_signature drives the rest: each text goes through decode_minisign_text and then
 * its parser, the key first, so a bad key is reported ahead of a bad signature. The parsers take
 * lines in order from a Lines cursor and cut the binary fields at fixed offsets, which is sound
 * because decode_field has already confirmed the exact length. A package passes only if both the
 * signature over it and the global signature hold.
 */
#include "update/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "update/base64.hpp"

namespace telvar::update {
namespace {

// The final space is part of the prefix: a line without it is refused, and the stored comment
// starts right after it.
constexpr std::string_view kTrustedCommentPrefix = "trusted comment: ";

// Well-formed UTF-8 after the Unicode Standard, table 3-7: no overlong
// forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::span<const std::uint8_t> s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::uint8_t b = s[i];
        std::size_t extra = 0;
        // These bounds apply to the second byte only; later ones may be anything from 80 to BF.
        // For E0 80 80, an overlong form, low is A0 and the 80 is refused. For ED A0 80, the
        // surrogate U+D800, high is 9F and the A0 is refused.
        std::uint8_t low = 0x80;
        std::uint8_t high = 0xBF;
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            extra = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            extra = 2;
            if (b == 0xE0) low = 0xA0;
            if (b == 0xED) high = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            extra = 3;
            if (b == 0xF0) low = 0x90;
            if (b == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        // Needs extra + 1 bytes from i on. A text ending in a lone E2 has 1 byte left and extra 2,
        // so it fails here before s[i + 1] is read.
        if (s.size() - i <= extra) return false;
        if (s[i + 1] < low || s[i + 1] > high) return false;
        for (std::size_t k = 2; k <= extra; ++k) {
            if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
        }
        i += extra + 1;
    }
    return true;
}

// Lines ending with LF or CR LF; a final line ending does not start an
// empty line.
class Lines {
public:
    // Keeps a view, not a copy, so the text must outlive this object and the lines it hands out.
    explicit Lines(std::string_view text) : rest_(text) {}
    // A blank line is an empty view and only the end of the text is nullopt: "a\n\nb" gives "a",
    // "" and "b", while "a\n" gives just "a".
    std::optional<std::string_view> next() {
        if (rest_.empty()) return std::nullopt;
        const std::size_t lf = rest_.find('\n');
        std::string_view line = rest_.substr(0, lf);
        rest_ = lf == std::string_view::npos ? std::string_view() : rest_.substr(lf + 1);
        // A CR is dropped only if an LF followed it. On an unterminated last line it stays, and
        // trim removes it when that line is Base64.
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
    }

private:
    std::string_view rest_;
};

std::string_view trim(std::string_view s) {
    constexpr std::string_view space = " \t\n\v\f\r";
    const std::size_t first = s.find_first_not_of(space);
    // Without this, a line of nothing but white space would make substr throw for a start of npos.
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// A Base64 line that must hold exactly `size` bytes.
std::optional<std::vector<std::uint8_t>> decode_field(std::optional<std::string_view> line, std::size_t size) {
    // A missing line, bad Base64 and a wrong length all become nullopt, so the parsers report them
    // as the same encoding error.
    if (!line) return std::nullopt;
    auto bytes = decode_base64(trim(*line));
    if (!bytes.ok() || bytes.value().size() != size) return std::nullopt;
    return std::move(bytes).value();
}

bool is_supported_key_algorithm(const std::array<std::uint8_t, 2>& a) {
    return a[0] == 'E' && (a[1] == 'd' || a[1] == 'D');
}

// Does no bounds check: offset + N must fit in `from`. The parsers' last fields end exactly at the
// decoded size, 10 + 32 = 42 for a key and 10 + 64 = 74 for a signature.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& to, const std::vector<std::uint8_t>& from, std::size_t offset) {
    std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(offset), N, to.begin());
}

}  // namespace

Result<std::string, UpdateError> decode_minisign_text(std::string_view base64_text) {
    auto bytes = decode_base64(base64_text);
    if (!bytes.ok()) return Failure{UpdateError::base64(bytes.error().message())};
    if (!is_utf8(bytes.value())) return Failure{UpdateError::signature_utf8(std::string(base64_text))};
    return std::string(bytes.value().begin(), bytes.value().end());
}

Result<MinisignPublicKey, UpdateError> parse_minisign_public_key(std::string_view file_text) {
    Lines lines(file_text);
    // The first line may hold anything, even nothing, but it must exist; only an empty text fails
    // here.
    if (!lines.next()) return Failure{UpdateError::minisign_encoding()};
    const auto bin = decode_field(lines.next(), 42);
    if (!bin) return Failure{UpdateError::minisign_encoding()};
    MinisignPublicKey key;
    copy_into(key.algorithm, *bin, 0);
    copy_into(key.key_id, *bin, 2);
    copy_into(key.key, *bin, 10);
    if (!is_supported_key_algorithm(key.algorithm)) return Failure{UpdateError::unsupported_algorithm()};
    return key;
}

Result<MinisignSignature, UpdateError> parse_minisign_signature(std::string_view file_text) {
    Lines lines(file_text);
    if (!lines.next()) return Failure{UpdateError::minisign_encoding()};
    const auto bin = decode_field(lines.next(), 74);
    if (!bin) return Failure{UpdateError::minisign_encoding()};
    const auto comment_line = lines.next();
    if (!comment_line || !comment_line->starts_with(kTrustedCommentPrefix)) {
        return Failure{UpdateError::minisign_encoding()};
    }
    const auto global = decode_field(lines.next(), 64);
    if (!global) return Failure{UpdateError::minisign_encoding()};

    MinisignSignature sig;
    copy_into(sig.algorithm, *bin, 0);
    copy_into(sig.key_id, *bin, 2);
    copy_into(sig.signature, *bin, 10);
    // Kept byte for byte, trailing spaces included, because the global signature is checked over
    // exactly this text.
    sig.trusted_comment = std::string(comment_line->substr(kTrustedCommentPrefix.size()));
    copy_into(sig.global_signature, *global, 0);
    const bool legacy = sig.algorithm[0] == 'E' && sig.algorithm[1] == 'd';
    const bool prehashed = sig.algorithm[0] == 'E' && sig.algorithm[1] == 'D';
    if (!legacy && !prehashed) return Failure{UpdateError::unsupported_algorithm()};
    return sig;
}

Status<UpdateError> verify_release_signature(std::span<const std::uint8_t> bytes, std::string_view signature_text,
                                             std::string_view pubkey_text) {
    const auto key_text = decode_minisign_text(pubkey_text);
    if (!key_text.ok()) return Failure{key_text.error()};
    const auto key = parse_minisign_public_key(key_text.value());
    if (!key.ok()) return Failure{key.error()};
    const auto sig_text = decode_minisign_text(signature_text);
    if (!sig_text.ok()) return Failure{sig_text.error()};
    const auto sig = parse_minisign_signature(sig_text.value());
    if (!sig.ok()) return Failure{sig.error()};

    // Gives a signature made with a different key its own error instead of a general verification
    // failure.
    if (sig->key_id != key->key_id) return Failure{UpdateError::wrong_key()};

    // Idempotent and thread-safe; -1 means libsodium cannot be used at all.
    if (sodium_init() < 0) return Failure{UpdateError::other("the cryptography library could not be initialised")};

    // The parser accepts only "Ed" and "ED", so the second letter alone decides. The signature's
    // algorithm selects the form; the key's is not consulted.
    const bool prehashed = sig->algorithm[1] == 'D';
    int verdict = 0;
    if (prehashed) {
        // The length given to init must be the one given to final: BLAKE2b mixes the output length
        // into its state, so a shorter digest is a different value, not a prefix of this one.
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash_state state;
        crypto_generichash_init(&state, nullptr, 0, digest.size());
        crypto_generichash_update(&state, bytes.data(), bytes.size());
        crypto_generichash_final(&state, digest.data(), digest.size());
        verdict = crypto_sign_verify_detached(sig->signature.data(), digest.data(), digest.size(), key->key.data());
    } else {
        verdict = crypto_sign_verify_detached(sig->signature.data(), bytes.data(), bytes.size(), key->key.data());
    }
    if (verdict != 0) return Failure{UpdateError::verification_failed()};

    // The signed message is the 64 signature bytes followed by the comment without its prefix, so
    // a 20-byte comment gives 84 bytes. This ties the comment to this signature: editing it fails
    // here even though the package itself has passed.
    std::vector<std::uint8_t> global_message(sig->signature.begin(), sig->signature.end());
    global_message.insert(global_message.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
    if (crypto_sign_verify_detached(sig->global_signature.data(), global_message.data(), global_message.size(),
                                    key->key.data()) != 0) {
        return Failure{UpdateError::verification_failed()};
    }
    return Ok{};
}

}  // namespace telvar::update
