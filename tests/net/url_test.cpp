// The URL behaviour the program relies on, the error texts, origins, the
// public host helpers, and inputs that once broke the parser.
#include "net/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace telvar::net {
namespace {

// Folds both outcomes into one string, so a test can expect a serialisation or a failure with the
// same comparison.
std::string href(std::string_view input) {
    const auto url = Url::parse(input);
    return url.ok() ? url->href() : "failure: " + url.error();
}

// A failed parse is recorded and gives an opaque origin, which is the same as no other origin, so
// a row that expects a match fails as well.
Origin origin(std::string_view input) {
    const auto url = Url::parse(input);
    EXPECT_TRUE(url.ok()) << input;
    return url.ok() ? url->origin() : Origin{OpaqueOrigin{}};
}

TEST(Url, SerialisationTheProgramReliesOn) {
    // Deep links are stored and announced as their serialisation.
    EXPECT_EQ(href("TELVAR://a/b"), "telvar://a/b");
    EXPECT_EQ(href("telvar://a/b"), "telvar://a/b");
    // Without "//" there is no host, and the rest is kept as an opaque path.
    EXPECT_EQ(href("telvar:x"), "telvar:x");
    // Endpoint placeholders are replaced in the normalised form.
    EXPECT_EQ(href("https://h/{{target}}"), "https://h/%7B%7Btarget%7D%7D");
    // Braces are percent-encoded in a path but not in a query, so a placeholder has a different
    // spelling in each place.
    EXPECT_EQ(href("https://h/x?v={{current_version}}"), "https://h/x?v={{current_version}}");
    // The frontend address keeps its root path; a default port disappears.
    EXPECT_EQ(href("https://chat.telvar.app"), "https://chat.telvar.app/");
    // Scheme and host are lowercased, and 443 is dropped as the default port of https.
    EXPECT_EQ(href("HTTPS://Chat.Telvar.App:443/"), "https://chat.telvar.app/");
}

TEST(Url, GettersOfOneFullUrl) {
    // The path loses "." and then "b/..", leaving /a/c. The address has two zero runs of equal
    // length, and only the first is shortened to "::", giving 2001:db8::1:0:0:1.
    const auto url = Url::parse("https://user:pa%20ss@[2001:db8:0:0:1:0:0:1]:8443/a/./b/../c?q=1#frag");
    ASSERT_TRUE(url.ok()) << url.error();
    EXPECT_EQ(url->href(), "https://user:pa%20ss@[2001:db8::1:0:0:1]:8443/a/c?q=1#frag");
    EXPECT_EQ(url->protocol(), "https:");
    EXPECT_EQ(url->username(), "user");
    // The getter returns the stored, still encoded text; %20 is not turned back into a space.
    EXPECT_EQ(url->password(), "pa%20ss");
    EXPECT_EQ(url->host(), "[2001:db8::1:0:0:1]:8443");
    EXPECT_EQ(url->hostname(), "[2001:db8::1:0:0:1]");
    EXPECT_EQ(url->port(), "8443");
    EXPECT_EQ(url->port_number(), 8443);
    EXPECT_EQ(url->pathname(), "/a/c");
    EXPECT_EQ(url->search(), "?q=1");
    EXPECT_EQ(url->hash(), "#frag");
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_TRUE(url->is_special());
    EXPECT_FALSE(url->has_opaque_path());
    // Must stop the test on failure, because the next lines dereference the optional.
    ASSERT_TRUE(url->host_record().has_value());
    EXPECT_TRUE(std::holds_alternative<Ipv6Host>(*url->host_record()));
    EXPECT_EQ(std::get<Ipv6Host>(*url->host_record()).pieces[0], 0x2001);
}

TEST(Url, HostForms) {
    // A URL without a host also comes back as EmptyHost, so the last check of this test asks
    // host_record() directly whether a host is present.
    const auto host_of = [](std::string_view input) -> Host {
        const auto url = Url::parse(input);
        EXPECT_TRUE(url.ok()) << input;
        return url.ok() && url->host_record() ? *url->host_record() : Host{EmptyHost{}};
    };
    // In a short IPv4 form the last part fills the remaining bytes: 0x7f is the top byte and 1 the
    // lower three, which is 127.0.0.1.
    EXPECT_EQ(std::get<Ipv4Host>(host_of("http://0x7f.1/")).address, 0x7F000001u);
    // The literal is split because a hex escape takes every hex digit that follows, and the 'c' of
    // "cher" would become part of \xBC.
    EXPECT_EQ(std::get<DomainHost>(host_of("http://B\xC3\xBC" "cher.de/")).ascii, "xn--bcher-kva.de");
    // The scheme is not a special one, so its host is neither percent-decoded nor lowercased.
    EXPECT_EQ(std::get<OpaqueHost>(host_of("sc://H%41st/")).text, "H%41st");
    EXPECT_TRUE(std::holds_alternative<EmptyHost>(host_of("file:///etc/hosts")));
    // In a file URL the host localhost is replaced by the empty host.
    EXPECT_TRUE(std::holds_alternative<EmptyHost>(host_of("file://localhost/etc/hosts")));
    EXPECT_EQ(serialize_host(Ipv6Host{{0, 0, 0, 0, 0, 0, 0, 1}}), "[::1]");
    EXPECT_EQ(serialize_host(Ipv4Host{0xC0A80001}), "192.168.0.1");
    EXPECT_FALSE(Url::parse("sc:no-host")->host_record().has_value());
}

struct ErrorCase {
    const char* input;
    const char* error;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.input; }

class UrlError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(UrlError, NamesTheFailure) {
    const auto url = Url::parse(GetParam().input);
    ASSERT_FALSE(url.ok()) << GetParam().input << " parsed as " << url->href();
    EXPECT_EQ(url.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UrlError,
    ::testing::Values(ErrorCase{"", "relative URL without a base"}, ErrorCase{"/a/b", "relative URL without a base"},
                      ErrorCase{"chat.telvar.app", "relative URL without a base"},
                      ErrorCase{"http://h:65536/", "invalid port number"},
                      ErrorCase{"http://h:99999999999999999999/", "invalid port number"},
                      ErrorCase{"http://h:8x/", "invalid port number"},
                      ErrorCase{"http://[::1/", "invalid IPv6 address"},
                      ErrorCase{"http://[1::2::3]/", "invalid IPv6 address"},
                      ErrorCase{"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
                      ErrorCase{"http://1.2.3.256/", "invalid IPv4 address"},
                      ErrorCase{"http://1.2.3.09/", "invalid IPv4 address"},
                      ErrorCase{"http://a b/", "invalid domain"}, ErrorCase{"http://a%2Fb/", "invalid domain"},
                      ErrorCase{"http://xn--a.\xC3\x9F/", "invalid domain"}, ErrorCase{"http://", "empty host"},
                      ErrorCase{"http://user@/", "empty host"}, ErrorCase{"sc://a b/", "invalid host character"},
                      ErrorCase{"sc://a^b/", "invalid host character"}));

TEST(Url, RelativeToBase) {
    const auto base = Url::parse("https://chat.telvar.app/a/b?q#f");
    ASSERT_TRUE(base.ok());
    // The last segment of the base, "b", is dropped first, then ".." removes "a", leaving /c.
    EXPECT_EQ(Url::parse("../c", &*base)->href(), "https://chat.telvar.app/c");
    EXPECT_EQ(Url::parse("?x", &*base)->href(), "https://chat.telvar.app/a/b?x");
    EXPECT_EQ(Url::parse("//other/", &*base)->href(), "https://other/");
    // An empty reference keeps the path and query of the base but loses its fragment, while "?x"
    // above replaces the query as well.
    EXPECT_EQ(Url::parse("", &*base)->href(), "https://chat.telvar.app/a/b?q");
    // A base with an opaque path has no segments to resolve against, so only a fragment such as
    // "#x" is accepted.
    EXPECT_EQ(Url::parse("c", "sc:opaque").error(), "relative URL without a base");
    EXPECT_EQ(Url::parse("c", "not a url").error(), "invalid base URL");
    EXPECT_EQ(Url::parse("#x", "sc:opaque")->href(), "sc:opaque#x");
}

TEST(Origin, SameOriginTable) {
    struct Row {
        const char* a;
        const char* b;
        bool same;
    };
    // An origin is scheme, host and port after normalisation, so user info, path, query and
    // fragment do not count. The row with ports 80 and 443 swapped keeps both ports, as neither is
    // the default of its scheme. A blob URL takes the origin of the http or https URL inside it.
    // Opaque origins differ even when they come from the same text.
    const Row rows[] = {
        {"https://host:443/", "https://host/", true},
        {"https://host/a?b#c", "https://HOST/other", true},
        {"https://user:pw@host/", "https://host/", true},
        {"http://host/", "https://host/", false},
        {"https://host:8443/", "https://host/", false},
        {"https://host:80/", "http://host:443/", false},
        {"https://other/", "https://host/", false},
        {"https://127.0.0.1/", "https://0x7f.0.0.1/", true},
        {"https://[::1]/", "https://[0:0::1]/", true},
        {"ws://host/", "http://host/", false},
        {"blob:https://host/uuid", "https://host/", true},
        {"blob:https://host:8443/uuid", "https://host/", false},
        {"file:///a", "file:///a", false},
        {"telvar://a/b", "telvar://a/b", false},
        {"data:text/plain,x", "data:text/plain,x", false},
        {"blob:telvar://a/b", "blob:telvar://a/b", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(same_origin(origin(row.a), origin(row.b)), row.same) << row.a << " vs " << row.b;
        // The comparison must give the same answer with its sides exchanged.
        EXPECT_EQ(same_origin(origin(row.b), origin(row.a)), row.same) << row.b << " vs " << row.a;
    }
    EXPECT_FALSE(same_origin(OpaqueOrigin{}, OpaqueOrigin{}));
}

TEST(Origin, Serialisation) {
    EXPECT_EQ(Url::parse("https://Host:443/x")->origin_text(), "https://host");
    EXPECT_EQ(Url::parse("http://host:8080/x")->origin_text(), "http://host:8080");
    // Port 21 is the default of ftp and disappears.
    EXPECT_EQ(Url::parse("ftp://[::1]:21/")->origin_text(), "ftp://[::1]");
    EXPECT_EQ(Url::parse("blob:http://h:81/x")->origin_text(), "http://h:81");
    // An inner URL that is neither http nor https gives a blob URL an opaque origin, written
    // "null". That includes a nested blob, as the next line shows.
    EXPECT_EQ(Url::parse("blob:ftp://h/x")->origin_text(), "null");
    EXPECT_EQ(Url::parse("blob:blob:https://h/")->origin_text(), "null");
    EXPECT_EQ(Url::parse("file:///x")->origin_text(), "null");
    EXPECT_EQ(serialize_origin(OpaqueOrigin{}), "null");
}

TEST(DomainToAscii, LenientAndStrict) {
    EXPECT_EQ(domain_to_ascii("B\xC3\xBC" "cher.DE").value(), "xn--bcher-kva.de");
    EXPECT_EQ(domain_to_ascii("Chat.Telvar.App").value(), "chat.telvar.app");
    EXPECT_EQ(domain_to_ascii("a_b.example").value(), "a_b.example");
    EXPECT_FALSE(domain_to_ascii("").ok());
    EXPECT_FALSE(domain_to_ascii("a b").ok());
    EXPECT_FALSE(domain_to_ascii("\xE2\x80\x8D.example").ok());  // a lone joiner
    // Strict: STD3 rules and DNS lengths hold, the forbidden-code-point check does not run.
    EXPECT_FALSE(domain_to_ascii("a_b.example", true).ok());
    EXPECT_FALSE(domain_to_ascii("a..b", true).ok());
    // A DNS label holds at most 63 characters, so 64 is refused and 63 on the next line is
    // accepted.
    EXPECT_FALSE(domain_to_ascii(std::string(64, 'a') + ".example", true).ok());
    EXPECT_TRUE(domain_to_ascii(std::string(63, 'a') + ".example", true).ok());
    EXPECT_EQ(domain_to_ascii("B\xC3\xBC" "cher.de", true).value(), "xn--bcher-kva.de");
}

// Bytes that are not UTF-8 read as U+FFFD, as a browser reads them.
TEST(Url, InvalidUtf8BecomesReplacementCharacter) {
    // U+FFFD is EF BF BD in UTF-8, so each replaced sequence shows up as %EF%BF%BD.
    EXPECT_EQ(href("https://h/\xFF"), "https://h/%EF%BF%BD");
    EXPECT_EQ(href("https://h/\xC3"), "https://h/%EF%BF%BD");
    // A truncated sequence is replaced once, however many of its bytes are present, and the ASCII
    // character after it is not swallowed: '?' still starts the query and '#' the fragment.
    EXPECT_EQ(href("https://h/\xC3(?\xE2\x82#\xF0\x9F\x98"), "https://h/%EF%BF%BD(?%EF%BF%BD#%EF%BF%BD");
    // A surrogate encoded in UTF-8 is three maximal subparts.
    EXPECT_EQ(href("https://h/\xED\xA0\x80"), "https://h/%EF%BF%BD%EF%BF%BD%EF%BF%BD");
    // E0 must be followed by a byte from A0 to BF, so 80 does not continue it, and the three bytes
    // are replaced one by one.
    EXPECT_EQ(href("https://h/\xE0\x80\xAF"), "https://h/%EF%BF%BD%EF%BF%BD%EF%BF%BD");
    EXPECT_EQ(href("https://h/\xF4\x90\x80\x80"), "https://h/%EF%BF%BD%EF%BF%BD%EF%BF%BD%EF%BF%BD");
    EXPECT_EQ(href("sc:\xC0\xAF"), "sc:%EF%BF%BD%EF%BF%BD");
    EXPECT_EQ(href("sc://\xFE/"), "sc://%EF%BF%BD/");
    EXPECT_EQ(href("https://u\xFF@h/"), "https://u%EF%BF%BD@h/");
    // The replacement character is not allowed in a domain, so the host fails. %FF on the next
    // line is decoded first and ends the same way.
    EXPECT_EQ(href("https://\xFF/"), "failure: invalid domain");
    EXPECT_EQ(href("https://%FF/"), "failure: invalid domain");
    EXPECT_EQ(href("https://%C3%BC/"), "https://xn--tda/");
    EXPECT_EQ(href(std::string_view("https://h/\0x", 12)), "https://h/%00x");
}

}  // namespace
}  // namespace telvar::net
