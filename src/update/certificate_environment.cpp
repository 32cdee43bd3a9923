#include <cstdlib>
#include <mutex>

#include "update/http_client.hpp"

namespace telvar::update {

// Apart from the client, so that setting the environment at start links no
// network library.
void ensure_certificate_environment() {
    static std::once_flag once;
    std::call_once(once, [] {
        setenv("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt", 0);
        setenv("SSL_CERT_DIR", "/etc/ssl/certs", 0);
    });
}

}  // namespace telvar::update
