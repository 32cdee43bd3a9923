// The HTTPS client of the update operations, on libcurl. One client per
// check or download; nothing is shared between clients.
//
// Every request: GET; only to https addresses, the first one and every
// redirect (at most 10 in a row), unless the options allow plain http (a
// plain request or a downgrade on the way would let anyone on the path
// answer in the server's name); TLS
// certificates and host names verified against the file and directory named
// by SSL_CERT_FILE and SSL_CERT_DIR (read when the client is created); the
// User-Agent "telvar-updater/<version>"; no overall time limit unless one
// is set, but a connection that is not made within kConnectTimeout, or a
// transfer that moves less than kLowSpeedBytes a second for `stall_time`,
// ends (a dead server must not hold a task for good, a slow one may take as
// long as it needs); the proxy given, or else the one the environment names
// (below).
//
// Environment proxies, read when a request starts: for an https address
// https_proxy, then HTTPS_PROXY, then all_proxy, then ALL_PROXY; for an http
// address all_proxy, then ALL_PROXY. Hosts listed in no_proxy (or NO_PROXY)
// go direct. Empty values count as unset.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace telvar::update {

// Header name and value pairs, in order; a name may occur more than once.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// First value of `name` (compared without regard to ASCII case).
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name);

// The total length of a Content-Length value: visible ASCII or tabs only,
// an unsigned 64-bit decimal number with an optional leading "+"; anything
// else is unknown.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// Why `name: value` cannot be sent: "invalid HTTP header name" for a name
// that is not an RFC 9110 token, "failed to parse header value" for a value
// with control characters other than tab; nothing when it can.
std::optional<std::string> header_error(std::string_view name, std::string_view value);

// The product token sent as User-Agent.
std::string_view user_agent();

// Start-up, once, in `main` before any other thread exists: sets
// SSL_CERT_FILE=/etc/ssl/certs/ca-certificates.crt and
// SSL_CERT_DIR=/etc/ssl/certs where they are unset (an existing value
// stays), since changing the environment is safe only while one thread runs.
// libcurl is initialised by the first client (its global initialisation is
// thread-safe since 7.84), so a start maps no network library.
void ensure_certificate_environment();

inline constexpr std::chrono::seconds kConnectTimeout{30};
inline constexpr long kLowSpeedBytes = 1024;
inline constexpr std::chrono::seconds kStallTime{60};

struct HttpError {
    enum class Kind { Builder, Request, Body, Decode, Redirect, Upgrade, TooLarge, Stalled };
    Kind kind;
    std::string url;    // the address concerned, empty when unknown
    std::string cause;  // libcurl's explanation; for diagnostics, not part of message()
    std::uint64_t limit = 0;  // TooLarge: the body limit in bytes; Stalled: the seconds waited
    // A request or redirect refused for its scheme: that scheme, and
    // whether plain http was allowed.
    std::string refused_scheme = {};
    bool http_allowed = false;

    // "error sending request for url (https://...)" and the like; a refused
    // scheme adds ": the scheme `http` is not allowed, only `https`".
    std::string message() const;
};

struct HttpClientOptions {
    std::optional<std::chrono::milliseconds> timeout;  // none: no time limit
    std::optional<std::string> proxy;                  // proxy URL for every request, overriding the environment
    bool allow_http = false;                           // the insecure-transport switch of the update settings
    std::chrono::seconds stall_time = kStallTime;
};

struct ResponseHead {
    int status = 0;
    std::string url;     // the address that answered, after redirects
    HeaderList headers;  // of that response, values without surrounding white space

    std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

class HttpClient {
public:
    static Result<HttpClient, HttpError> create(HttpClientOptions options = {});

    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    ~HttpClient();

    // Streaming GET. `on_head` sees the final response (after redirects)
    // before any of its body and says whether the body is wanted; when not,
    // the transfer ends there with success. `on_piece` receives the body
    // piece by piece, in order; returning false fails the transfer with a
    // body error. Neither callback may throw.
    struct BodyReader {
        std::function<bool(const ResponseHead&)> on_head;
        std::function<bool(std::span<const std::uint8_t>)> on_piece;
    };
    Result<ResponseHead, HttpError> get(const std::string& url, const HeaderList& headers, const BodyReader& reader);

    // GET that collects the whole body when `want_body(status)` holds. A
    // body longer than `max_body` bytes, announced or received, ends the
    // transfer with a TooLarge error.
    struct Response {
        ResponseHead head;
        std::string body;
    };
    Result<Response, HttpError> get_whole(const std::string& url, const HeaderList& headers,
                                          const std::function<bool(int status)>& want_body, std::size_t max_body);

private:
    struct State;
    explicit HttpClient(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace telvar::update
