// Verification of minisign signatures (https://jedisct1.github.io/minisign/):
// Ed25519 (RFC 8032) over the package bytes ("Ed", the legacy form) or over
// their BLAKE2b-512 digest ("ED", pre-hashed), plus the global signature
// over the signature and the trusted comment.
//
// Keys and signatures arrive as the Base64 text of the whole minisign file.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "update/update_error.hpp"

namespace telvar::update {

struct MinisignPublicKey {
    std::array<std::uint8_t, 2> algorithm{};
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
    std::array<std::uint8_t, 2> algorithm{};  // "Ed" or "ED"
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// Base64 text of a whole file -> its text. Fails with the Base64 decoder's
// message, or with the UTF-8 message naming `base64_text` when the decoded
// bytes are not UTF-8.
Result<std::string, UpdateError> decode_minisign_text(std::string_view base64_text);

// The decoded files. Lines end with LF or CR LF.
// Public key: line 1 an untrusted comment, line 2 Base64 of algorithm (2),
// key id (8), Ed25519 key (32).
Result<MinisignPublicKey, UpdateError> parse_minisign_public_key(std::string_view file_text);
// Signature: line 1 an untrusted comment, line 2 Base64 of algorithm (2),
// key id (8), signature (64), line 3 "trusted comment: " and the comment,
// line 4 Base64 of the global signature (64); anything after is ignored.
// Every structural check comes before the algorithm check.
Result<MinisignSignature, UpdateError> parse_minisign_signature(std::string_view file_text);

// Verifies `bytes` against `signature_text` with `pubkey_text` (both the
// Base64 text of the whole file). The key ids are compared before any
// curve arithmetic. Reads the package in place; uses constant memory.
Status<UpdateError> verify_release_signature(std::span<const std::uint8_t> bytes, std::string_view signature_text,
                                             std::string_view pubkey_text);

}  // namespace telvar::update
