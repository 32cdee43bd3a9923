// Base64 decoder, minisign key and signature readers and the verification
// on arbitrary input. The decoder is checked against libsodium's strict
// decoder (same acceptance, same bytes) on ASCII input, and on success by
// re-encoding. libsodium 1.0.18 reads some bytes above 0x7F as symbols
// (its char is signed), so those inputs are not compared.
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "update/base64.hpp"
#include "update/minisign.hpp"

using namespace telvar::update;

namespace {

void check_base64(std::string_view text) {
    const auto ours = decode_base64(text);
    if (ours.ok() ? ours.value().empty() && !text.empty() : ours.error().message().empty()) std::abort();
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            if (ours.ok()) std::abort();
            return;
        }
    }

    std::vector<unsigned char> theirs(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const bool sodium_ok = sodium_base642bin(theirs.data(), theirs.size(), text.data(), text.size(), nullptr, &length,
                                             nullptr, sodium_base64_VARIANT_ORIGINAL) == 0;
    if (ours.ok() != sodium_ok) std::abort();
    if (!ours.ok()) return;
    if (ours.value().size() != length || !std::equal(ours.value().begin(), ours.value().end(), theirs.begin())) {
        std::abort();
    }
    std::string encoded(sodium_base64_encoded_len(length, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(encoded.data(), encoded.size(), ours.value().data(), length, sodium_base64_VARIANT_ORIGINAL);
    encoded.pop_back();
    if (encoded != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_base64(text);
    (void)parse_minisign_public_key(text);
    (void)parse_minisign_signature(text);
    (void)decode_minisign_text(text);

    // The input split in two at its first NUL: signature text and key text.
    const std::size_t nul = text.find('\0');
    const std::string_view signature = text.substr(0, nul);
    const std::string_view key = nul == std::string_view::npos ? text : text.substr(nul + 1);
    const std::uint8_t package[] = {'p', 'k', 'g'};
    const auto verdict = verify_release_signature(package, signature, key);
    if (!verdict.ok() && verdict.error().message().empty()) std::abort();
    return 0;
}
