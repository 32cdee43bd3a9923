#include "update/download.hpp"

#include <limits>
#include <new>

#include "update/http_client.hpp"
#include "update/minisign.hpp"

namespace telvar::update {
namespace {

// Content-Length decides how much to reserve only up to this size; beyond
// it the buffer grows as the body arrives, so a false announcement cannot
// make the program reserve an absurd amount.
constexpr std::uint64_t kMaxReserve = std::uint64_t{4} << 30;

}  // namespace

Result<std::vector<std::uint8_t>, UpdateError> download_and_verify(const AvailableUpdate& update,
                                                                   const PieceCallback& on_piece,
                                                                   const FinishCallback& on_finish) {
    HeaderList headers = update.headers;
    if (!find_header(headers, "Accept")) headers.emplace_back("Accept", "application/octet-stream");

    auto client = HttpClient::create({update.timeout, update.proxy, update.insecure_transport});
    if (!client.ok()) return Failure{UpdateError::network(client.error().message())};

    const std::uint64_t limit = update.max_package_size;
    std::vector<std::uint8_t> buffer;
    std::optional<std::uint64_t> total;
    bool success_status = false;
    std::optional<std::string> too_large_at;
    HttpClient::BodyReader reader{
        [&](const ResponseHead& head) {
            success_status = head.status >= 200 && head.status <= 299;
            if (!success_status) return false;
            if (const auto length = head.header("Content-Length")) total = parse_content_length(*length);
            if (total && *total > limit) {
                // Refused before a byte of it is held.
                too_large_at = head.url;
                return false;
            }
            if (total && *total <= kMaxReserve) {
                try {
                    buffer.reserve(static_cast<std::size_t>(*total));
                } catch (const std::bad_alloc&) {
                    // Grow with the body instead.
                }
            }
            return true;
        },
        [&](std::span<const std::uint8_t> piece) {
            if (piece.size() > limit - buffer.size()) {
                too_large_at = update.download_url.href();
                return false;
            }
            buffer.insert(buffer.end(), piece.begin(), piece.end());
            if (on_piece) on_piece(piece.size(), total);
            return true;
        },
    };
    auto head = client->get(update.download_url.href(), headers, reader);
    if (too_large_at) {
        std::string where = head.ok() ? head->url : head.error().url;
        if (where.empty()) where = *too_large_at;
        return Failure{UpdateError::package_too_large(std::move(where), limit)};
    }
    if (!head.ok()) return Failure{UpdateError::network(head.error().message())};
    if (!success_status) return Failure{UpdateError::download_status(head->status)};
    if (on_finish) on_finish();

    auto verified = verify_release_signature(buffer, update.signature, update.pubkey);
    if (!verified.ok()) return Failure{verified.error()};
    return buffer;
}

Status<UpdateError> fetch_and_install_update(const AvailableUpdate& update, const PieceCallback& on_piece,
                                             const FinishCallback& on_finish, const Installer& installer) {
    auto bytes = download_and_verify(update, on_piece, on_finish);
    if (!bytes.ok()) return Failure{bytes.error()};
    return installer(bytes.value(), update);
}

}  // namespace telvar::update
