// The WHATWG URL Standard's basic URL parser (section 4.4) and URL
// serializer (4.5), the API getters (section 6) and origins (HTML Standard
// 7.1, via the URL Standard's 4.7 "origin").
//
// The parser has no setters, so the steps for "state override" never apply
// and are left out. Validation errors that do not fail parsing change
// nothing and are left out as well.
#include "net/url_internal.hpp"


namespace telvar::net {

using namespace detail;

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

namespace {

constexpr int eof = -1;

bool is_special_scheme(std::string_view scheme) {
    return scheme == "file" || default_port(scheme).has_value();
}

// URL Standard 4.2, "Windows drive letter": an ASCII alpha followed by
// U+003A (:) or U+007C (|); "normalized" when the second is U+003A (:).
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
    return is_windows_drive_letter(s) && s[1] == ':';
}

// URL Standard 4.2, "starts with a Windows drive letter".
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    const char third = s[2];
    return third == '/' || third == '\\' || third == '?' || third == '#';
}

bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const char x = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] + 32) : a[i];
        if (x != b[i]) return false;
    }
    return true;
}

// URL Standard 4.2, "single-dot URL path segment" and "double-dot URL path segment".
bool is_single_dot_segment(std::string_view s) { return s == "." || equals_ascii_case_insensitive(s, "%2e"); }

bool is_double_dot_segment(std::string_view s) {
    return s == ".." || equals_ascii_case_insensitive(s, ".%2e") || equals_ascii_case_insensitive(s, "%2e.") ||
           equals_ascii_case_insensitive(s, "%2e%2e");
}

bool is_c0_control_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

}  // namespace

class UrlParser {
public:
    UrlParser(std::string input, const Url* base) : input_(std::move(input)), base_(base) {}

    Result<Url, UrlError> run();

private:
    int at(std::ptrdiff_t i) const {
        return i >= 0 && i < size() ? static_cast<unsigned char>(input_[static_cast<std::size_t>(i)]) : eof;
    }
    std::ptrdiff_t size() const { return static_cast<std::ptrdiff_t>(input_.size()); }
    // "remaining": the code points after the pointer.
    std::string_view remaining() const {
        const std::size_t from = static_cast<std::size_t>(std::min(pointer_ + 1, size()));
        return std::string_view(input_).substr(from);
    }
    std::string_view from_pointer() const {
        return std::string_view(input_).substr(static_cast<std::size_t>(std::min(pointer_, size())));
    }
    bool special() const { return is_special_scheme(url_.scheme_); }
    void shorten_path();
    void take_authority(const Url& base) {
        url_.username_ = base.username_;
        url_.password_ = base.password_;
        url_.host_ = base.host_;
        url_.port_ = base.port_;
    }

    std::string input_;
    const Url* base_;
    Url url_;
    std::ptrdiff_t pointer_ = 0;
};

// URL Standard 4.2, "shorten a URL's path".
void UrlParser::shorten_path() {
    // 3. If url's scheme is "file", path's size is 1, and path[0] is a
    //    normalized Windows drive letter, then return.
    auto& path = url_.path_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    // 4. Remove path's last item, if any.
    if (!path.empty()) path.pop_back();
}

// URL Standard 4.4, "basic URL parser", without url and state override.
Result<Url, UrlError> UrlParser::run() {
    // 1.3. Remove any leading and trailing C0 control or space from input.
    std::size_t begin = 0;
    std::size_t end = input_.size();
    while (begin < end && is_c0_control_or_space(input_[begin])) ++begin;
    while (end > begin && is_c0_control_or_space(input_[end - 1])) --end;
    input_ = input_.substr(begin, end - begin);
    // 3. Remove all ASCII tab or newline from input.
    std::erase_if(input_, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
    // 4. Let state be scheme start state.
    State state = State::SchemeStart;
    // 6. Let buffer be the empty string.
    std::string buffer;
    // 7. Let atSignSeen, insideBrackets, and passwordTokenSeen be false.
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    const Url* const base = base_;
    Url& url = url_;
    std::ptrdiff_t& pointer = pointer_;

    // 9. Keep running the state machine; after each run, stop when the
    //    pointer points to the EOF code point, otherwise advance it by one.
    for (pointer = 0;; ++pointer) {
        const int c = at(pointer);
        switch (state) {
        case State::SchemeStart:
            if (is_ascii_alpha(c)) {
                // 1. Append c, lowercased, to buffer, and set state to scheme state.
                buffer += static_cast<char>(c | 0x20);
                state = State::Scheme;
            } else {
                // 2. Set state to no scheme state and decrease pointer by 1.
                state = State::NoScheme;
                --pointer;
            }
            break;

        case State::Scheme:
            if (is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.') {
                // 1. Append c, lowercased, to buffer.
                buffer += static_cast<char>(is_ascii_alpha(c) ? (c | 0x20) : c);
            } else if (c == ':') {
                // 2.2. Set url's scheme to buffer.
                url.scheme_ = buffer;
                // 2.4. Set buffer to the empty string.
                buffer.clear();
                if (url.scheme_ == "file") {
                    // 2.5. Set state to file state.
                    state = State::File;
                } else if (special() && base != nullptr && base->scheme_ == url.scheme_) {
                    // 2.6. Special, with a base of the same scheme.
                    state = State::SpecialRelativeOrAuthority;
                } else if (special()) {
                    // 2.7.
                    state = State::SpecialAuthoritySlashes;
                } else if (remaining().starts_with('/')) {
                    // 2.8.
                    state = State::PathOrAuthority;
                    ++pointer;
                } else {
                    // 2.9. Set url's path to the empty string and set state to
                    //      opaque path state.
                    url.opaque_path_ = true;
                    url.path_.assign(1, std::string());
                    state = State::OpaquePath;
                }
            } else {
                // 3. Set buffer to the empty string, state to no scheme state,
                //    and start over (from the first code point in input).
                buffer.clear();
                state = State::NoScheme;
                pointer = -1;
            }
            break;

        case State::NoScheme:
            // 1. If base is null, or base has an opaque path and c is not
            //    U+0023 (#), return failure.
            if (base == nullptr || (base->opaque_path_ && c != '#')) return Failure{UrlError::RelativeWithoutBase};
            if (base->opaque_path_ && c == '#') {
                // 2. Take scheme, path and query of base; empty fragment.
                url.scheme_ = base->scheme_;
                url.path_ = base->path_;
                url.opaque_path_ = true;
                url.query_ = base->query_;
                url.fragment_ = std::string();
                state = State::Fragment;
            } else if (base->scheme_ != "file") {
                // 3.
                state = State::Relative;
                --pointer;
            } else {
                // 4.
                state = State::File;
                --pointer;
            }
            break;

        case State::SpecialRelativeOrAuthority:
            if (c == '/' && remaining().starts_with('/')) {
                // 1.
                state = State::SpecialAuthorityIgnoreSlashes;
                ++pointer;
            } else {
                // 2.
                state = State::Relative;
                --pointer;
            }
            break;

        case State::PathOrAuthority:
            if (c == '/') {
                // 1.
                state = State::Authority;
            } else {
                // 2.
                state = State::Path;
                --pointer;
            }
            break;

        case State::Relative:
            // 2. Set url's scheme to base's scheme.
            url.scheme_ = base->scheme_;
            if (c == '/') {
                // 3.
                state = State::RelativeSlash;
            } else if (special() && c == '\\') {
                // 4.
                state = State::RelativeSlash;
            } else {
                // 5.1. Take credentials, host, port, path and query from base.
                take_authority(*base);
                url.path_ = base->path_;
                url.query_ = base->query_;
                if (c == '?') {
                    // 5.2.
                    url.query_ = std::string();
                    state = State::Query;
                } else if (c == '#') {
                    // 5.3.
                    url.fragment_ = std::string();
                    state = State::Fragment;
                } else if (c != eof) {
                    // 5.4.
                    url.query_.reset();
                    shorten_path();
                    state = State::Path;
                    --pointer;
                }
            }
            break;

        case State::RelativeSlash:
            if (special() && (c == '/' || c == '\\')) {
                // 1.
                state = State::SpecialAuthorityIgnoreSlashes;
            } else if (c == '/') {
                // 2.
                state = State::Authority;
            } else {
                // 3. Take credentials, host and port from base.
                take_authority(*base);
                state = State::Path;
                --pointer;
            }
            break;

        case State::SpecialAuthoritySlashes:
            if (c == '/' && remaining().starts_with('/')) {
                // 1.
                state = State::SpecialAuthorityIgnoreSlashes;
                ++pointer;
            } else {
                // 2.
                state = State::SpecialAuthorityIgnoreSlashes;
                --pointer;
            }
            break;

        case State::SpecialAuthorityIgnoreSlashes:
            // 1. If c is neither U+002F (/) nor U+005C (\), set state to
            //    authority state and decrease pointer by 1.
            if (c != '/' && c != '\\') {
                state = State::Authority;
                --pointer;
            }
            break;

        case State::Authority:
            if (c == '@') {
                // 1.2. If atSignSeen is true, then prepend "%40" to buffer.
                if (at_sign_seen) buffer.insert(0, "%40");
                // 1.3. Set atSignSeen to true.
                at_sign_seen = true;
                // 1.4. Split buffer at the first U+003A (:) into username and
                //      password, each percent-encoded with the userinfo set.
                for (char code_point : buffer) {
                    if (code_point == ':' && !password_token_seen) {
                        password_token_seen = true;
                        continue;
                    }
                    percent_encode_byte(password_token_seen ? url.password_ : url.username_,
                                        static_cast<unsigned char>(code_point), in_userinfo_set);
                }
                // 1.5. Set buffer to the empty string.
                buffer.clear();
            } else if (c == eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                // 2.1. If atSignSeen is true and buffer is the empty string,
                //      return failure.
                if (at_sign_seen && buffer.empty()) return Failure{UrlError::EmptyHost};
                // 2.2. Decrease pointer by buffer's code point length + 1, set
                //      buffer to the empty string, and set state to host state.
                pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                buffer.clear();
                state = State::Host;
            } else {
                // 3. Append c to buffer.
                buffer += static_cast<char>(c);
            }
            break;

        case State::Host:
            if (c == ':' && !inside_brackets) {
                // 2.1. If buffer is the empty string, return failure.
                if (buffer.empty()) return Failure{UrlError::EmptyHost};
                // 2.3. Let host be the result of host parsing buffer with url is not special.
                auto host = parse_host(buffer, !special());
                // 2.4. If host is failure, then return failure.
                if (!host) return Failure{host.error()};
                // 2.5. Set url's host to host, buffer to the empty string, and
                //      state to port state.
                url.host_ = std::move(*host);
                buffer.clear();
                state = State::Port;
            } else if (c == eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                // 3. Decrease pointer by 1, and then:
                --pointer;
                // 3.1. If url is special and buffer is the empty string, return failure.
                if (special() && buffer.empty()) return Failure{UrlError::EmptyHost};
                // 3.3. Let host be the result of host parsing buffer with url is not special.
                auto host = parse_host(buffer, !special());
                // 3.4. If host is failure, then return failure.
                if (!host) return Failure{host.error()};
                // 3.5. Set url's host to host, buffer to the empty string, and
                //      state to path start state.
                url.host_ = std::move(*host);
                buffer.clear();
                state = State::PathStart;
            } else {
                // 4.1-4.2. Track brackets, so that ':' inside them is no port.
                if (c == '[') inside_brackets = true;
                if (c == ']') inside_brackets = false;
                // 4.3. Append c to buffer.
                buffer += static_cast<char>(c);
            }
            break;

        case State::Port:
            if (is_ascii_digit(c)) {
                // 1. Append c to buffer.
                buffer += static_cast<char>(c);
            } else if (c == eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                // 2.1. If buffer is not the empty string:
                if (!buffer.empty()) {
                    // 2.1.1-2.1.2. The port's value; above 2^16 − 1 fails.
                    std::uint32_t port = 0;
                    for (char digit : buffer) {
                        port = port * 10 + static_cast<std::uint32_t>(digit - '0');
                        if (port > 65535) return Failure{UrlError::InvalidPort};
                    }
                    // 2.1.3. Set url's port to null, if port is url's scheme's
                    //        default port; otherwise to port.
                    if (default_port(url.scheme_) == port) {
                        url.port_.reset();
                    } else {
                        url.port_ = static_cast<std::uint16_t>(port);
                    }
                    // 2.1.4. Set buffer to the empty string.
                    buffer.clear();
                }
                // 2.3. Set state to path start state and decrease pointer by 1.
                state = State::PathStart;
                --pointer;
            } else {
                // 3. Return failure.
                return Failure{UrlError::InvalidPort};
            }
            break;

        case State::File:
            // 1. Set url's scheme to "file".
            url.scheme_ = "file";
            // 2. Set url's host to the empty string.
            url.host_ = Host{EmptyHost{}};
            if (c == '/' || c == '\\') {
                // 3.
                state = State::FileSlash;
            } else if (base != nullptr && base->scheme_ == "file") {
                // 4.1. Take host, path and query from base.
                url.host_ = base->host_;
                url.path_ = base->path_;
                url.query_ = base->query_;
                if (c == '?') {
                    // 4.2.
                    url.query_ = std::string();
                    state = State::Query;
                } else if (c == '#') {
                    // 4.3.
                    url.fragment_ = std::string();
                    state = State::Fragment;
                } else if (c != eof) {
                    // 4.4.1. Set url's query to null.
                    url.query_.reset();
                    if (!starts_with_windows_drive_letter(from_pointer())) {
                        // 4.4.2. Shorten url's path.
                        shorten_path();
                    } else {
                        // 4.4.3. Set url's path to « ».
                        url.path_.clear();
                    }
                    // 4.4.4. Set state to path state and decrease pointer by 1.
                    state = State::Path;
                    --pointer;
                }
            } else {
                // 5. Set state to path state, and decrease pointer by 1.
                state = State::Path;
                --pointer;
            }
            break;

        case State::FileSlash:
            if (c == '/' || c == '\\') {
                // 1.
                state = State::FileHost;
            } else {
                // 2.1. If base is non-null and base's scheme is "file":
                if (base != nullptr && base->scheme_ == "file") {
                    // 2.1.1. Set url's host to base's host.
                    url.host_ = base->host_;
                    // 2.1.2. Keep base's drive letter unless the input brings one.
                    if (!starts_with_windows_drive_letter(from_pointer()) && !base->path_.empty() &&
                        is_normalized_windows_drive_letter(base->path_[0])) {
                        url.path_.push_back(base->path_[0]);
                    }
                }
                // 2.2. Set state to path state, and decrease pointer by 1.
                state = State::Path;
                --pointer;
            }
            break;

        case State::FileHost:
            if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
                // 1. Decrease pointer by 1 and then:
                --pointer;
                if (is_windows_drive_letter(buffer)) {
                    // 1.1. A drive letter is no host: leave buffer for the
                    //      path state (a platform-independent quirk).
                    state = State::Path;
                } else if (buffer.empty()) {
                    // 1.2.1. Set url's host to the empty string.
                    url.host_ = Host{EmptyHost{}};
                    // 1.2.3. Set state to path start state.
                    state = State::PathStart;
                } else {
                    // 1.3.1. Let host be the result of host parsing buffer
                    //        with url is not special.
                    auto host = parse_host(buffer, !special());
                    // 1.3.2. If host is failure, then return failure.
                    if (!host) return Failure{host.error()};
                    // 1.3.3. If host is "localhost", then set host to the empty string.
                    if (const auto* domain = std::get_if<DomainHost>(&*host); domain && domain->ascii == "localhost") {
                        *host = Host{EmptyHost{}};
                    }
                    // 1.3.4. Set url's host to host.
                    url.host_ = std::move(*host);
                    // 1.3.6. Set buffer to the empty string and state to path start state.
                    buffer.clear();
                    state = State::PathStart;
                }
            } else {
                // 2. Append c to buffer.
                buffer += static_cast<char>(c);
            }
            break;

        case State::PathStart:
            if (special()) {
                // 1.1. Set state to path state.
                state = State::Path;
                // 1.2. If c is neither U+002F (/) nor U+005C (\), then
                //      decrease pointer by 1.
                if (c != '/' && c != '\\') --pointer;
            } else if (c == '?') {
                // 2.
                url.query_ = std::string();
                state = State::Query;
            } else if (c == '#') {
                // 3.
                url.fragment_ = std::string();
                state = State::Fragment;
            } else if (c != eof) {
                // 4.1. Set state to path state.
                state = State::Path;
                // 4.2. If c is not U+002F (/), then decrease pointer by 1.
                if (c != '/') --pointer;
            }
            break;

        case State::Path:
            if (c == eof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
                const bool slash = c == '/' || (special() && c == '\\');
                if (is_double_dot_segment(buffer)) {
                    // 1.2.1. Shorten url's path.
                    shorten_path();
                    // 1.2.2. If c is no slash, append the empty string to url's path.
                    if (!slash) url.path_.emplace_back();
                } else if (is_single_dot_segment(buffer) && !slash) {
                    // 1.3.
                    url.path_.emplace_back();
                } else if (!is_single_dot_segment(buffer)) {
                    // 1.4.1. A file URL's first segment that is a drive letter
                    //        gets U+003A (:) as its second code point.
                    if (url.scheme_ == "file" && url.path_.empty() && is_windows_drive_letter(buffer)) {
                        buffer[1] = ':';
                    }
                    // 1.4.2. Append buffer to url's path.
                    url.path_.push_back(buffer);
                }
                // 1.5. Set buffer to the empty string.
                buffer.clear();
                if (c == '?') {
                    // 1.6.
                    url.query_ = std::string();
                    state = State::Query;
                }
                if (c == '#') {
                    // 1.7.
                    url.fragment_ = std::string();
                    state = State::Fragment;
                }
            } else {
                // 2.3. UTF-8 percent-encode c using the path percent-encode
                //      set and append the result to buffer.
                percent_encode_byte(buffer, static_cast<unsigned char>(c), in_path_set);
            }
            break;

        case State::OpaquePath:
            if (c == '?') {
                // 1.
                url.query_ = std::string();
                state = State::Query;
            } else if (c == '#') {
                // 2.
                url.fragment_ = std::string();
                state = State::Fragment;
            } else if (c == ' ') {
                // 3. A space right before U+003F (?) or U+0023 (#) is written
                //    "%20", so that the serialisation parses back the same.
                const std::string_view rest = remaining();
                url.path_[0] += (rest.starts_with('?') || rest.starts_with('#')) ? "%20" : " ";
            } else if (c != eof) {
                // 4.3. UTF-8 percent-encode c using the C0 control
                //      percent-encode set and append the result to url's path.
                percent_encode_byte(url.path_[0], static_cast<unsigned char>(c), in_c0_control_set);
            }
            break;

        case State::Query:
            if (c == '#' || c == eof) {
                // 2.1-2.2. Percent-encode buffer with the (special-)query set
                //          and append the result to url's query.
                percent_encode(*url.query_, buffer, special() ? in_special_query_set : in_query_set);
                // 2.3. Set buffer to the empty string.
                buffer.clear();
                if (c == '#') {
                    // 2.4.
                    url.fragment_ = std::string();
                    state = State::Fragment;
                }
            } else {
                // 3.2. Append c to buffer.
                buffer += static_cast<char>(c);
            }
            break;

        case State::Fragment:
            // 1.2. UTF-8 percent-encode c using the fragment percent-encode
            //      set and append the result to url's fragment.
            if (c != eof) percent_encode_byte(*url.fragment_, static_cast<unsigned char>(c), in_fragment_set);
            break;
        }
        if (pointer >= size()) break;
    }
    // 10. Return url.
    return std::move(url_);
}

Result<Url> Url::parse(std::string_view input, const Url* base) {
    UrlParser parser(sanitize_utf8(input), base);
    auto url = parser.run();
    if (!url) return Failure{std::string(error_text(url.error()))};
    return std::move(*url);
}

Result<Url> Url::parse(std::string_view input, std::string_view base) {
    auto base_url = parse(base);
    if (!base_url) return Failure{std::string(error_text(UrlError::InvalidBase))};
    return parse(input, &*base_url);
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

// URL Standard 4.5, "URL path serializer".
std::string Url::pathname() const {
    if (opaque_path_) return path_.empty() ? std::string() : path_[0];
    std::string output;
    for (const auto& segment : path_) {
        output += '/';
        output += segment;
    }
    return output;
}

// URL Standard 4.5, "URL serializer" (exclude fragment false).
std::string Url::href() const {
    // 1. Let output be url's scheme and U+003A (:) concatenated.
    std::string output = scheme_ + ':';
    // 2. If url's host is non-null:
    if (host_) {
        // 2.1. Append "//" to output.
        output += "//";
        // 2.2. If url includes credentials, then append them and "@".
        if (!username_.empty() || !password_.empty()) {
            output += username_;
            if (!password_.empty()) output += ':' + password_;
            output += '@';
        }
        // 2.3. Append url's host, serialized, to output.
        output += serialize_host(*host_);
        // 2.4. If url's port is non-null, append ":" and the port.
        if (port_) output += ':' + std::to_string(*port_);
    }
    // 3. If url's host is null, url does not have an opaque path, url's
    //    path's size is greater than 1, and url's path[0] is the empty
    //    string, then append U+002F (/) followed by U+002E (.) to output.
    if (!host_ && !opaque_path_ && path_.size() > 1 && path_[0].empty()) output += "/.";
    // 4. Append the result of URL path serializing url to output.
    output += pathname();
    // 5. If url's query is non-null, append U+003F (?), followed by url's query.
    if (query_) output += '?' + *query_;
    // 6. If url's fragment is non-null, append U+0023 (#), followed by url's fragment.
    if (fragment_) output += '#' + *fragment_;
    // 7. Return output.
    return output;
}

std::string Url::protocol() const { return scheme_ + ':'; }

std::string Url::host() const {
    if (!host_) return {};
    if (!port_) return serialize_host(*host_);
    return serialize_host(*host_) + ':' + std::to_string(*port_);
}

std::string Url::hostname() const { return host_ ? serialize_host(*host_) : std::string(); }

std::string Url::port() const { return port_ ? std::to_string(*port_) : std::string(); }

std::string Url::search() const { return query_ && !query_->empty() ? '?' + *query_ : std::string(); }

std::string Url::hash() const { return fragment_ && !fragment_->empty() ? '#' + *fragment_ : std::string(); }

// URL Standard 4.7, "origin".
Origin Url::origin() const {
    if (scheme_ == "blob") {
        // 2. Let pathURL be the result of parsing the result of URL path
        //    serializing url.
        const auto path_url = parse(pathname());
        // 3-4. Only an http(s) URL inside lends its origin.
        if (path_url && (path_url->scheme_ == "http" || path_url->scheme_ == "https")) return path_url->origin();
        // 5. Return a new opaque origin.
        return OpaqueOrigin{};
    }
    if (scheme_ == "ftp" || scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss") {
        // Return the tuple origin (url's scheme, url's host, url's port, null).
        return TupleOrigin{scheme_, host_.value_or(Host{EmptyHost{}}), port_};
    }
    // "file" and every other scheme: a new opaque origin.
    return OpaqueOrigin{};
}

bool same_origin(const Origin& a, const Origin& b) {
    // HTML Standard 7.1.1, "same origin": two tuple origins with identical
    // scheme, host and port. An opaque origin is only the same as itself,
    // and each one here stands for a new one.
    const auto* x = std::get_if<TupleOrigin>(&a);
    const auto* y = std::get_if<TupleOrigin>(&b);
    return x != nullptr && y != nullptr && x->scheme == y->scheme && x->port == y->port &&
           x->host.index() == y->host.index() && serialize_host(x->host) == serialize_host(y->host);
}

std::string serialize_origin(const Origin& origin) {
    // HTML Standard 7.1.1, "serialization of an origin".
    const auto* tuple = std::get_if<TupleOrigin>(&origin);
    if (tuple == nullptr) return "null";
    std::string result = tuple->scheme + "://" + serialize_host(tuple->host);
    if (tuple->port) result += ':' + std::to_string(*tuple->port);
    return result;
}

}  // namespace telvar::net
