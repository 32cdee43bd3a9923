/*
 * Runs HTTP GET requests over one reusable libcurl handle per client and turns libcurl's outcomes
 * into typed errors. A request goes through get(), which checks headers and scheme, sets every
 * option afresh and performs the transfer. Meanwhile the two callbacks parse header lines and pass
 * body pieces to the caller's reader, recording in a Transfer on get()'s stack why they stopped.
 * Afterwards get() reads those flags before libcurl's result code, because a stop asked for by the
 * reader also looks like an error to libcurl. get_whole() is a reader on top of get() that
 * collects the body under a size limit. The handle is reused without a lock, so a client serves
 * one request at a time.
 */
#include "update/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>

#include "update/program_version.hpp"

namespace telvar::update {
namespace {

constexpr long kMaxRedirects = 10;
// Larger pieces than libcurl's 16 KiB default keep the per-piece cost of a
// big download low.
constexpr long kReceiveBuffer = 256 * 1024;

// Changes only A to Z and ignores the locale, unlike std::tolower, so header names and schemes
// compare alike everywhere.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// The end also loses CR and LF, because libcurl hands over header lines with their line ending: "
// text/plain \r\n" becomes "text/plain". The result is a view into the argument.
std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

// RFC 9110, section 5.6.2: token characters.
bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        // char may be signed; without the conversion, bytes from 0x80 up would compare as negative
        // numbers.
        const auto b = static_cast<unsigned char>(c);
        const bool ok = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
                        std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

// RFC 9110, section 5.5: visible characters, obs-text, spaces and tabs.
bool is_header_value(std::string_view s) {
    // CR and LF are among the refused bytes, so a value cannot begin another header line in the
    // request.
    for (char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
    }
    return true;
}

// The scheme of an address, in lower case: the text before its first colon.
std::string scheme_of(std::string_view url) {
    // Without a colon, find() gives npos and min() cuts it to the length, so the whole text counts
    // as the scheme: "example.org/x" yields "example.org/x".
    std::string scheme(url.substr(0, std::min(url.find(':'), url.size())));
    for (char& c : scheme) c = ascii_lower(c);
    return scheme;
}

// An empty variable counts as unset, which lets first_env() go on to the next name in its list.
const char* env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

const char* first_env(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (const char* value = env(name)) return value;
    }
    return nullptr;
}

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What one transfer has seen so far; the libcurl callbacks write into it.
struct Transfer {
    CURL* curl = nullptr;
    const HttpClient::BodyReader* reader = nullptr;
    ResponseHead head;
    bool in_headers = false;     // between a status line and its blank line
    bool head_delivered = false;
    bool body_declined = false;  // on_head wanted no body
    bool piece_refused = false;  // on_piece failed

    // A response with a Location header and a 3xx status is one that
    // libcurl follows (or refuses to follow after too many); it is not final.
    bool is_followed_redirect() const {
        return head.status >= 300 && head.status < 400 && head.header("Location").has_value();
    }
};

// Hands the head to on_head and returns whether the transfer should go on. The flag is set first,
// so the reader sees one head per transfer even if it declines or throws.
bool deliver_head(Transfer& t) {
    t.head_delivered = true;
    char* effective = nullptr;
    if (curl_easy_getinfo(t.curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
        t.head.url = effective;
    }
    bool want = true;
    try {
        if (t.reader->on_head) want = t.reader->on_head(t.head);
    } catch (...) {
        // An exception must not travel through libcurl's C code, so it is recorded as a refusal,
        // which get() reports as a Body error.
        t.piece_refused = true;
        return false;
    }
    if (!want) t.body_declined = true;
    return want;
}

// Called by libcurl for each header line, including those of interim responses and redirects.
// Returning `length` continues the transfer; returning 0 aborts it.
std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (t.head_delivered) return length;  // trailers
    const std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
        // Each status line starts a new response, so the headers of an earlier redirect or interim
        // answer are dropped and only the last response's remain.
        t.head.headers.clear();
        t.head.status = 0;
        const std::size_t space = line.find(' ');
        // Needs three characters after the space. In "HTTP/1.1 200 OK" the space is at 8, and
        // positions 9 to 11 build 2, 20, 200. Otherwise the status stays 0.
        if (space != std::string_view::npos && line.size() >= space + 4) {
            int status = 0;
            for (std::size_t i = space + 1; i < space + 4; ++i) {
                const char c = line[i];
                if (c < '0' || c > '9') return length;
                status = status * 10 + (c - '0');
            }
            t.head.status = status;
        }
        t.in_headers = true;
        return length;
    }
    if (!t.in_headers) return length;
    const std::string_view content = trim_ows(line);
    if (content.empty() && (line == "\r\n" || line == "\n")) {
        t.in_headers = false;
        // A 1xx answer or a redirect to be followed is not the final response; its head is held
        // back, and the next status line starts over.
        const bool interim = t.head.status >= 100 && t.head.status < 200;
        if (interim || t.is_followed_redirect()) return length;
        return deliver_head(t) ? length : 0;
    }
    // A value "a" followed by the line "  b" becomes "a b".
    if ((line.front() == ' ' || line.front() == '\t') && !t.head.headers.empty()) {
        // obs-fold (RFC 9112, section 5.2): a continuation of the previous value.
        auto& value = t.head.headers.back().second;
        value += ' ';
        value += content;
        return length;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    t.head.headers.emplace_back(std::string(trim_ows(line.substr(0, colon))),
                                std::string(trim_ows(line.substr(colon + 1))));
    return length;
}

std::size_t on_body_piece(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    // If the header callback held the head back, the first body bytes deliver it, so on_head still
    // comes before on_piece.
    if (!t.head_delivered && !deliver_head(t)) return 0;
    // A reader without on_piece has the body accepted and dropped.
    if (length == 0 || !t.reader->on_piece) return length;
    try {
        if (!t.reader->on_piece({reinterpret_cast<const std::uint8_t*>(data), length})) {
            t.piece_refused = true;
            return 0;
        }
    } catch (...) {
        t.piece_refused = true;
        return 0;
    }
    return length;
}

}  // namespace

// The view points into `headers` and is valid only while that list is alive and unchanged.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (equals_ignoring_case(key, name)) return std::string_view(value);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
    for (char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if (!(b == '\t' || (b >= 0x20 && b <= 0x7E))) return std::nullopt;
    }
    // One plus sign is accepted: "+5" gives 5, while "+" is then empty and "++5" meets a
    // non-digit, so both are unknown.
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t total = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the sum cannot wrap. With total 1844674407370955161, a
        // digit 5 gives exactly the 64-bit maximum, while a digit 6 lowers the bound to
        // 1844674407370955160 and is refused.
        if (total > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        total = total * 10 + digit;
    }
    return total;
}

std::optional<std::string> header_error(std::string_view name, std::string_view value) {
    if (!is_token(name)) return std::string("invalid HTTP header name");
    if (!is_header_value(value)) return std::string("failed to parse header value");
    return std::nullopt;
}

// Built at the first call and then kept, so program_version() must already hold its final text.
// The view covers a whole std::string, which lets get() pass data() as a C string.
std::string_view user_agent() {
    // The stamped version, so a re-stamped package names itself truly.
    static const std::string text = "telvar-updater/" + std::string(program_version());
    return text;
}


std::string HttpError::message() const {
    std::string text;
    switch (kind) {
        case Kind::Builder: text = "builder error"; break;
        case Kind::Request: text = "error sending request"; break;
        case Kind::Body: text = "request or response body error"; break;
        case Kind::Decode: text = "error decoding response body"; break;
        case Kind::Redirect: text = "error following redirect"; break;
        case Kind::Upgrade: text = "error upgrading connection"; break;
        case Kind::TooLarge:
            text = "response body larger than the limit of " + std::to_string(limit) + " bytes";
            break;
        case Kind::Stalled:
            text = "the server stopped sending (less than " + std::to_string(kLowSpeedBytes) + " bytes a second for " +
                   std::to_string(limit) + " s)";
            break;
    }
    if (!url.empty()) text += " for url (" + url + ")";
    if (!refused_scheme.empty()) {
        text += ": the scheme `" + refused_scheme + "` is not allowed, only `https`";
        if (http_allowed) text += " or `http`";
    }
    return text;
}

// Defined here to keep the libcurl header out of the class's header. The moves and the destructor
// are therefore defined below, where State is complete.
struct HttpClient::State {
    std::unique_ptr<CURL, CurlDeleter> curl;
    HttpClientOptions options;
    std::string ca_file;
    std::string ca_dir;
    // libcurl leaves a handle whose transfer failed at a refused redirect
    // refusing options of the next one; such a handle is replaced.
    bool failed = false;
};

HttpClient::HttpClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
// A moved-from client has no state, so get() must not be called on it.
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient, HttpError> HttpClient::create(HttpClientOptions options) {
    static std::once_flag global_init;
    std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    auto state = std::make_unique<State>();
    state->curl.reset(curl_easy_init());
    if (!state->curl) return Failure{HttpError{HttpError::Kind::Builder, {}, "curl_easy_init failed"}};
    state->options = std::move(options);
    // Read once per client, so later changes to these variables affect new clients only. When
    // unset or empty, the path stays empty and get() leaves libcurl's default in place.
    if (const char* file = env("SSL_CERT_FILE")) state->ca_file = file;
    if (const char* dir = env("SSL_CERT_DIR")) state->ca_dir = dir;
    return HttpClient(std::move(state));
}

Result<ResponseHead, HttpError> HttpClient::get(const std::string& url, const HeaderList& headers,
                                                const BodyReader& reader) {
    const auto fail = [&](HttpError::Kind kind, std::string cause) {
        return Result<ResponseHead, HttpError>(Failure{HttpError{kind, url, std::move(cause)}});
    };
    // Replacing the handle also drops its open connections, so the next request connects anew.
    if (state_->failed) {
        state_->curl.reset(curl_easy_init());
        if (!state_->curl) return fail(HttpError::Kind::Builder, "curl_easy_init failed");
        state_->failed = false;
    }
    CURL* curl = state_->curl.get();

    // libcurl keeps only the pointer, so the list must live until the transfer has ended.
    std::unique_ptr<curl_slist, SlistDeleter> list;
    for (const auto& [name, value] : headers) {
        if (!is_token(name) || !is_header_value(value)) return fail(HttpError::Kind::Builder, "invalid header");
        // "Name:" alone would remove the header; "Name;" sends it empty.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        curl_slist* grown = curl_slist_append(list.get(), line.c_str());
        // On failure the old list is untouched and still owned by `list`, which frees it on
        // return.
        if (grown == nullptr) return fail(HttpError::Kind::Builder, "out of memory");
        (void)list.release();
        // Appending to a non-empty list returns the same head. Had ownership not been released
        // first, reset() would free the list it is about to hold.
        list.reset(grown);
    }

    const bool https = url.size() >= 6 && equals_ignoring_case(std::string_view(url).substr(0, 6), "https:");
    const bool allow_http = state_->options.allow_http;
    // Refused before any connection, so the error can name the scheme. An address without one is
    // refused too, instead of leaving libcurl to guess.
    if (!https && !(allow_http && scheme_of(url) == "http")) {
        HttpError error{HttpError::Kind::Request, url, "refused scheme"};
        error.refused_scheme = scheme_of(url);
        error.http_allowed = allow_http;
        return Failure{std::move(error)};
    }
    std::string proxy;
    std::string no_proxy;
    // A proxy from the options is taken as it stands, even when empty, which means a direct
    // connection; the no_proxy variables are then not consulted.
    if (state_->options.proxy) {
        proxy = *state_->options.proxy;
    } else {
        // Chosen by the scheme of the first address and kept for the whole transfer, redirects
        // included.
        const char* from_env = https ? first_env({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
                                     : first_env({"all_proxy", "ALL_PROXY"});
        if (from_env != nullptr) proxy = from_env;
        if (const char* skip = first_env({"no_proxy", "NO_PROXY"})) no_proxy = skip;
    }

    Transfer transfer;
    transfer.curl = curl;
    transfer.reader = &reader;

    // Clears the pointers into the previous call's locals that the handle still holds, but keeps
    // its live connections for reuse.
    curl_easy_reset(curl);
    bool set_ok = true;
    // After the first failure the remaining options are skipped. curl_easy_setopt is variadic and
    // converts nothing, so numbers must arrive as long and strings as char pointers.
    const auto set = [&](CURLoption option, auto value) { set_ok = set_ok && curl_easy_setopt(curl, option, value) == CURLE_OK; };
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, allow_http ? "http,https" : "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, allow_http ? "http,https" : "https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, kMaxRedirects);
    set(CURLOPT_USERAGENT, user_agent().data());
    set(CURLOPT_HTTPHEADER, list.get());
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    if (!state_->ca_file.empty()) {
        set(CURLOPT_CAINFO, state_->ca_file.c_str());
        set(CURLOPT_PROXY_CAINFO, state_->ca_file.c_str());
    }
    if (!state_->ca_dir.empty()) {
        set(CURLOPT_CAPATH, state_->ca_dir.c_str());
        set(CURLOPT_PROXY_CAPATH, state_->ca_dir.c_str());
    }
    // An explicit (possibly empty) proxy keeps libcurl from reading the
    // environment itself, which would also honour http_proxy.
    set(CURLOPT_PROXY, proxy.c_str());
    set(CURLOPT_NOPROXY, no_proxy.c_str());
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // To libcurl 0 ms also means no limit, the same as leaving the option unset.
    if (state_->options.timeout) set(CURLOPT_TIMEOUT_MS, static_cast<long>(state_->options.timeout->count()));
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kConnectTimeout).count()));
    set(CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(state_->options.stall_time.count()));
    set(CURLOPT_BUFFERSIZE, kReceiveBuffer);
    set(CURLOPT_HEADERFUNCTION, &on_header_line);
    set(CURLOPT_HEADERDATA, &transfer);
    set(CURLOPT_WRITEFUNCTION, &on_body_piece);
    set(CURLOPT_WRITEDATA, &transfer);
    // One rejected option stops the request here, so no transfer runs without its certificate
    // checks or protocol limits.
    if (!set_ok) return fail(HttpError::Kind::Builder, "unsupported option");

    char error_text[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    const CURLcode rc = curl_easy_perform(curl);
    // Also true when the reader merely declined the body, since libcurl counts that as a write
    // error; the next get() then starts with a new handle.
    state_->failed = rc != CURLE_OK;
    // The buffer is local, and the handle outlives it.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    std::string cause = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(rc));

    long redirects = 0;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &redirects);
    std::string where = url;
    char* effective = nullptr;
    // After a redirect, errors name the address reached last and not the one asked for.
    if (redirects > 0 && curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
        where = effective;
    }
    const auto fail_at = [&](HttpError::Kind kind) {
        return Result<ResponseHead, HttpError>(Failure{HttpError{kind, where, cause}});
    };

    if (rc == CURLE_OK) {
        if (!transfer.head_delivered) {
            // No body byte came (204, an empty body, or a redirect libcurl
            // could not follow for lack of a usable Location).
            if (!deliver_head(transfer) && transfer.piece_refused) return fail_at(HttpError::Kind::Body);
        }
        return std::move(transfer.head);
    }
    // Must come before the switch, whose default would report the reader's own decision as a Body
    // error.
    if (transfer.body_declined) return std::move(transfer.head);
    if (transfer.piece_refused) return fail_at(HttpError::Kind::Body);
    // A redirect whose target libcurl refused is the redirect's failure.
    const bool at_redirect = !transfer.head_delivered && transfer.is_followed_redirect();
    switch (rc) {
        case CURLE_TOO_MANY_REDIRECTS:
            return fail_at(HttpError::Kind::Redirect);
        case CURLE_UNSUPPORTED_PROTOCOL:
            // The first address already passed the scheme check, so after a redirect this code
            // concerns the redirect's target.
            if (at_redirect || redirects > 0) {
                HttpError error{HttpError::Kind::Redirect, where, cause};
                error.refused_scheme = scheme_of(where);
                error.http_allowed = allow_http;
                return Failure{std::move(error)};
            }
            return fail_at(HttpError::Kind::Builder);
        case CURLE_URL_MALFORMAT:
        case CURLE_BAD_FUNCTION_ARGUMENT:
        case CURLE_NOT_BUILT_IN:
            return fail_at(at_redirect || redirects > 0 ? HttpError::Kind::Redirect : HttpError::Kind::Builder);
        case CURLE_OPERATION_TIMEDOUT:
            // libcurl's words for the low-speed limit, as against the
            // overall time limit or the connect timeout.
            if (cause.starts_with("Operation too slow")) {
                HttpError error{HttpError::Kind::Stalled, where, cause};
                error.limit = static_cast<std::uint64_t>(state_->options.stall_time.count());
                return Failure{std::move(error)};
            }
            return fail_at(transfer.head_delivered ? HttpError::Kind::Body : HttpError::Kind::Request);
        case CURLE_BAD_CONTENT_ENCODING:
            return fail_at(HttpError::Kind::Decode);
        default:
            // Whether the head was delivered decides the kind: a connection lost before it is a
            // Request error, one lost during the body a Body error.
            return fail_at(transfer.head_delivered ? HttpError::Kind::Body : HttpError::Kind::Request);
    }
}

Result<HttpClient::Response, HttpError> HttpClient::get_whole(const std::string& url, const HeaderList& headers,
                                                              const std::function<bool(int status)>& want_body,
                                                              std::size_t max_body) {
    std::string body;
    std::optional<std::string> too_large_at;
    BodyReader reader{
        [&](const ResponseHead& head) {
            // Declining is not an error: the caller gets the head, with its status, and an empty
            // body.
            if (!want_body(head.status)) return false;
            const auto length = head.header("Content-Length");
            const auto announced = length ? parse_content_length(*length) : std::nullopt;
            // Stops before any body is read. With a limit of 100, an announced 100 passes and 101
            // does not; a missing or unreadable length passes and is left to the check on each
            // piece.
            if (announced && *announced > max_body) {
                too_large_at = head.url.empty() ? url : head.url;
                return false;
            }
            return true;
        },
        [&](std::span<const std::uint8_t> piece) {
            // The body never exceeds the limit, so the subtraction cannot wrap. With a limit of
            // 1000 and 990 bytes held, a piece of 10 fits, while one of 11 is refused whole.
            if (piece.size() > max_body - body.size()) {
                too_large_at = url;
                return false;
            }
            body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
            return true;
        },
    };
    auto head = get(url, headers, reader);
    // Checked before head.ok(), because an announced excess ends get() with success and a received
    // one with a Body error; both must become TooLarge.
    if (too_large_at) {
        std::string where = head.ok() ? head->url : head.error().url;
        if (where.empty()) where = *too_large_at;
        HttpError error{HttpError::Kind::TooLarge, std::move(where), {}};
        error.limit = max_body;
        return Failure{std::move(error)};
    }
    // Any other failure drops the part of the body already collected.
    if (!head.ok()) return Failure{std::move(head).error()};
    return Response{std::move(head).value(), std::move(body)};
}

}  // namespace telvar::update
