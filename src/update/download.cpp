/*
 * Downloads an update's package into memory, verifies it and passes it to an installer. The body
 * callbacks record why they stopped the transfer, and those reasons are examined once the request
 * returns. Bytes leave this code only after both the signature and the release it was made for
 * have been checked.
 */
#include "update/download.hpp"

#include <cerrno>

#include "update/http_client.hpp"
#include "update/minisign.hpp"
#include "update/release_binding.hpp"

namespace telvar::update {

Status<UpdateError> verify_release(std::span<const std::uint8_t> bytes, const AvailableUpdate& update) {
    // Has to come first: the trusted comment read below proves nothing until the signature holds.
    // Comparing it with the version and keys then refuses a correctly signed package of another
    // release.
    auto verified = verify_release_signature(bytes, update.signature, update.pubkey);
    if (!verified.ok()) return verified;
    // The signature holds, so its text parses; the trusted comment is what
    // the publisher signed the package for.
    auto text = decode_minisign_text(update.signature);
    if (!text.ok()) return Failure{text.error()};
    auto signature = parse_minisign_signature(text.value());
    if (!signature.ok()) return Failure{signature.error()};
    return check_signed_for(signature->trusted_comment, update.version, update.platform_keys);
}

Result<PackageBytes, UpdateError> download_and_verify(const AvailableUpdate& update, const PieceCallback& on_piece,
                                                      const FinishCallback& on_finish) {
    HeaderList headers = update.headers;
    if (!find_header(headers, "Accept")) headers.emplace_back("Accept", "application/octet-stream");

    auto client =
        HttpClient::create({update.timeout, update.proxy, update.insecure_transport, update.stall_time});
    if (!client.ok()) return Failure{UpdateError::network(client.error().message())};

    const std::uint64_t limit = update.max_package_size;
    PackageBytes buffer;
    std::optional<std::uint64_t> total;
    bool success_status = false;
    bool out_of_memory = false;
    std::optional<std::string> too_large_at;
    HttpClient::BodyReader reader{
        [&](const ResponseHead& head) {
            success_status = head.status >= 200 && head.status <= 299;
            if (!success_status) return false;
            // Without a usable length `total` stays empty, and only the check on each piece
            // enforces the limit.
            if (const auto length = head.header("Content-Length")) total = parse_content_length(*length);
            if (total && *total > limit) {
                // Refused before a byte of it is held.
                too_large_at = head.url;
                return false;
            }
            // Address space only; a false announcement costs no memory.
            if (total) (void)buffer.reserve(static_cast<std::size_t>(*total));
            return true;
        },
        [&](std::span<const std::uint8_t> piece) {
            // The buffer never exceeds the limit, so the subtraction cannot wrap, while a sum
            // might. With a limit of 1000 and 900 bytes held, a piece of 100 fits and one of 101
            // is refused.
            if (piece.size() > limit - buffer.size()) {
                too_large_at = update.download_url.href();
                return false;
            }
            if (!buffer.append(piece)) {
                out_of_memory = true;
                return false;
            }
            if (on_piece) on_piece(piece.size(), total);
            return true;
        },
    };
    auto head = client->get(update.download_url.href(), headers, reader);
    // The callbacks' own reasons are tested before the result of the request, so a stop made here
    // is not reported as a network error. The status comes last because it can be read only from a
    // successful result.
    if (too_large_at) {
        std::string where = head.ok() ? head->url : head.error().url;
        if (where.empty()) where = *too_large_at;
        return Failure{UpdateError::package_too_large(std::move(where), limit)};
    }
    if (out_of_memory) return Failure{UpdateError::io(ENOMEM)};
    if (!head.ok()) return Failure{UpdateError::network(head.error().message())};
    if (!success_status) return Failure{UpdateError::download_status(head->status)};
    // Signals the end of the transfer, not success: verification is still to come and may fail.
    if (on_finish) on_finish();

    auto verified = verify_release(buffer, update);
    if (!verified.ok()) return Failure{verified.error()};
    return buffer;
}

Status<UpdateError> fetch_and_install_update(const AvailableUpdate& update, const PieceCallback& on_piece,
                                             const FinishCallback& on_finish, const Installer& installer) {
    auto bytes = download_and_verify(update, on_piece, on_finish);
    if (!bytes.ok()) return Failure{bytes.error()};
    // The installer gets a view of bytes owned by this function, so it must not keep the view
    // after it returns.
    return installer(bytes.value(), update);
}

}  // namespace telvar::update
