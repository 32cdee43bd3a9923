// Parses arbitrary bytes as a URL, alone and against fixed bases of each
// kind (special, file, non-special hierarchical, opaque path). Whatever
// parses must serialise to an href that parses again to the same href, with
// or without that base: an href is absolute.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/url.hpp"

namespace {

using telvar::net::Url;

const Url& fixed_base(const char* text) {
    auto parsed = Url::parse(text);
    if (!parsed.ok()) std::abort();
    return *new Url(std::move(parsed).value());
}

[[noreturn]] void report(std::string_view input, const char* base, const std::string& href, const std::string& what) {
    std::fprintf(stderr, "input %.*s\nbase %s\nhref %s\n%s\n", static_cast<int>(input.size()), input.data(),
                 base != nullptr ? base : "(none)", href.c_str(), what.c_str());
    std::abort();
}

void check(std::string_view input, const char* base_text, const Url* base) {
    const auto url = Url::parse(input, base);
    if (!url.ok()) return;
    const std::string href = url->href();
    const auto again = Url::parse(href);
    if (!again.ok()) report(input, base_text, href, "the href does not parse: " + again.error());
    if (again->href() != href) report(input, base_text, href, "parsing the href gives " + again->href());
    if (base != nullptr) {
        const auto against_base = Url::parse(href, base);
        if (!against_base.ok() || against_base->href() != href) {
            report(input, base_text, href, "the href against the base gives something else");
        }
    }
    // The getters and the origin must hold up on every parsed URL.
    const std::string parts = url->protocol() + url->host() + url->port() + url->pathname() + url->search() +
                              url->hash() + url->origin_text();
    if (parts.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const char* const base_texts[] = {"https://user:pw@example.org:8080/dir/file?q#f", "file:///C:/dir/file",
                                             "sc://user@host:1/dir/file?q#f", "sc:opaque?q"};
    static const Url* const bases[] = {&fixed_base(base_texts[0]), &fixed_base(base_texts[1]),
                                       &fixed_base(base_texts[2]), &fixed_base(base_texts[3])};
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check(input, nullptr, nullptr);
    for (std::size_t i = 0; i < std::size(bases); ++i) check(input, base_texts[i], bases[i]);
    return 0;
}
