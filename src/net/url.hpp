// URL parsing and serialisation after the WHATWG URL Standard
// (https://url.spec.whatwg.org/), "basic URL parser" and "URL serializer".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace telvar::net {

// Host forms of the URL Standard, section 3.
struct Ipv4Host { std::uint32_t address = 0; };
struct Ipv6Host { std::uint16_t pieces[8] = {}; };
struct DomainHost { std::string ascii; };   // a domain after domain-to-ASCII
struct OpaqueHost { std::string text; };    // host of a non-special URL
struct EmptyHost {};
using Host = std::variant<DomainHost, Ipv4Host, Ipv6Host, OpaqueHost, EmptyHost>;

std::string serialize_host(const Host& host);

// An origin is either a (scheme, host, port) tuple or opaque. Two opaque
// origins are never the same origin.
struct TupleOrigin {
    std::string scheme;
    Host host;
    std::optional<std::uint16_t> port;  // null when the scheme's default
};
struct OpaqueOrigin {};
using Origin = std::variant<TupleOrigin, OpaqueOrigin>;

bool same_origin(const Origin& a, const Origin& b);
std::string serialize_origin(const Origin& origin);  // "null" when opaque

class Url {
public:
    // Parses `input` against an optional base. The error text is short and
    // names the failure ("relative URL without a base", "invalid port number",
    // "invalid IPv6 address", ...). Never throws; any byte sequence is valid input.
    static Result<Url> parse(std::string_view input, const Url* base = nullptr);
    static Result<Url> parse(std::string_view input, std::string_view base);

    // Getters of the URL Standard's API (section 6), as `URL` returns them.
    std::string href() const;
    std::string protocol() const;  // "https:"
    const std::string& username() const { return username_; }
    const std::string& password() const { return password_; }
    std::string host() const;      // hostname plus ":port" when a port is set
    std::string hostname() const;
    std::string port() const;      // "" when null
    std::string pathname() const;
    std::string search() const;    // "" or "?..."
    std::string hash() const;      // "" or "#..."
    std::string origin_text() const { return serialize_origin(origin()); }

    // Record fields.
    const std::string& scheme() const { return scheme_; }  // without ":", lower case
    const std::optional<Host>& host_record() const { return host_; }
    std::optional<std::uint16_t> port_number() const { return port_; }
    bool has_opaque_path() const { return opaque_path_; }
    bool is_special() const;
    Origin origin() const;

    friend bool operator==(const Url& a, const Url& b) { return a.href() == b.href(); }

private:
    friend class UrlParser;
    std::string scheme_;
    std::string username_;
    std::string password_;
    std::optional<Host> host_;
    std::optional<std::uint16_t> port_;
    bool opaque_path_ = false;
    std::vector<std::string> path_;  // one element holding the opaque path when opaque_path_
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

// The URL Standard's default port of a special scheme, or nullopt.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Domain to ASCII (URL Standard 3.5) through ICU's UTS #46 processing.
// `be_strict` is false for URL parsing.
Result<std::string> domain_to_ascii(std::string_view domain, bool be_strict = false);

}  // namespace telvar::net
