/*
 * Judges a page's download from plain strings, then turns its suggested name into an empty file on
 * disk. decide_download needs only the origin classifier and the addresses in its source; describe
 * words the refusals. For an accepted download the caller picks a folder with download_directory,
 * cleans the name with safe_download_name and hands both to reserve_download_file, which tries
 * numbered_name's candidates until one can be created. Nothing is remembered between calls: the
 * file system alone settles which names are taken.
 */
#include "shell/download_rules.hpp"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/url.hpp"

namespace telvar::shell {
namespace {

constexpr std::size_t kMaxNameBytes = 200;  // room for " (n)" within NAME_MAX
// The longest suffix, " (9999)", adds 7 bytes, so a 200-byte name grows to 207 at most.
constexpr unsigned kMaxNumber = 9999;

std::string_view without_fragment(std::string_view address) {
    return address.substr(0, address.find('#'));
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Cuts `text` to at most `max` bytes without splitting a UTF-8 sequence.
void truncate_utf8(std::string& text, std::size_t max) {
    if (text.size() <= max) return;
    // text[end] is the first byte to be dropped. If it is a continuation byte, the cut falls
    // inside a character and moves back to its start: with a 3-byte character at bytes 199 to 201,
    // end goes from 200 to 199 and the whole character is dropped.
    std::size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
}

}  // namespace

DownloadVerdict decide_download(const bridge::OriginClassifier& origins, const DownloadSource& source) {
    using bridge::PageOrigin;
    if (!source.view_uri) return DownloadVerdict::NoWebView;
    if (origins.classify(*source.view_uri) != PageOrigin::Own) return DownloadVerdict::OtherPage;

    const std::string_view request = source.request_uri;
    // Settled before the Referer test below, which a blob: request could not pass because it
    // carries none.
    if (request.starts_with("blob:")) {
        // A blob: address is "blob:" + the origin of the document that made
        // it + "/" + an id (File API, "blob URL").
        return origins.classify(request.substr(5)) == PageOrigin::Own ? DownloadVerdict::Accept
                                                                      : DownloadVerdict::OtherOrigin;
    }
    if (!request.starts_with("https:") && !request.starts_with("http:")) return DownloadVerdict::OpaqueSource;
    if (origins.classify(request) != PageOrigin::Own) return DownloadVerdict::OtherOrigin;
    // A Referer never carries a fragment, so the view's is cut off first: a page at /list#top
    // matches a Referer ending in /list.
    if (!source.referer || *source.referer != without_fragment(*source.view_uri)) return DownloadVerdict::NotMainFrame;
    return DownloadVerdict::Accept;
}

std::string_view describe(DownloadVerdict verdict) {
    switch (verdict) {
        case DownloadVerdict::Accept: return "accepted";
        case DownloadVerdict::NoWebView: return "it was started by no page";
        case DownloadVerdict::OtherPage: return "the page is not the service's";
        case DownloadVerdict::OtherOrigin: return "the file does not come from the service";
        case DownloadVerdict::NotMainFrame: return "it was not started by the service's page itself";
        case DownloadVerdict::OpaqueSource: return "its address has no origin";
    }
    return "refused";
}

std::string safe_download_name(std::string_view suggested) {
    // "../../x.pdf" becomes "x.pdf"; a name ending in a slash becomes empty and ends up as
    // "download".
    if (const auto slash = suggested.find_last_of('/'); slash != std::string_view::npos)
        suggested.remove_prefix(slash + 1);
    // Control characters (NUL among them) are single bytes in UTF-8.
    std::string raw(suggested);
    for (char& c : raw) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) c = '_';
    }
    // NUL must be gone by now, since the name is rebuilt from a C string and would stop there.
    // Each replacement character takes three bytes, so the name can grow here and is cut to length
    // only afterwards.
    gchar* valid = g_utf8_make_valid(raw.data(), static_cast<gssize>(raw.size()));
    std::string name(valid);
    g_free(valid);
    // A leading dot hides the file (and ".", ".." are no files); blanks at
    // either end are easy to miss.
    std::size_t start = 0;
    while (start < name.size() && (name[start] == '.' || is_blank(name[start]))) ++start;
    name.erase(0, start);
    while (!name.empty() && is_blank(name.back())) name.pop_back();
    // The cut can leave a blank at the new end, so blanks are trimmed once more after it.
    truncate_utf8(name, kMaxNameBytes);
    while (!name.empty() && is_blank(name.back())) name.pop_back();
    if (name.empty()) name = "download";
    return name;
}

std::string numbered_name(std::string_view name, unsigned n) {
    if (n == 0) return std::string(name);
    // "a.tar.gz" has its last dot at 5, which steps back to 1 and gives "a (1).tar.gz". In
    // ".tar.gz" the dot is at 4, with nothing before ".tar", so it stays there. A name with no
    // dot, or only a leading one, gets the number at its end.
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) dot = name.size();
    // "x.tar.gz" is numbered as "x (1).tar.gz".
    if (dot != name.size() && dot > 4 && name.substr(dot - 4, 4) == ".tar") dot -= 4;
    return std::string(name.substr(0, dot)) + " (" + std::to_string(n) + ")" + std::string(name.substr(dot));
}

std::string download_directory(std::optional<std::string_view> xdg_download_dir, std::string_view home) {
    auto trimmed = [](std::string_view path) {
        while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
        return path;
    };
    // xdg-user-dirs sets a folder it was told not to use to the home
    // directory itself; files are not dropped loose there.
    if (xdg_download_dir && !xdg_download_dir->empty() && trimmed(*xdg_download_dir) != trimmed(home))
        return std::string(*xdg_download_dir);
    return std::string(trimmed(home)) + "/Downloads";
}

Result<ReservedFile> reserve_download_file(const std::string& directory, std::string_view safe_name) {
    if (g_mkdir_with_parents(directory.c_str(), 0700) != 0)
        return Failure{"the download folder " + directory + " could not be made: " + std::strerror(errno)};
    for (unsigned n = 0; n <= kMaxNumber; ++n) {
        ReservedFile file{directory + "/", numbered_name(safe_name, n)};
        file.path += file.name;
        // The check and the creation are one step, so two downloads wanting the same name cannot
        // both get it: the second sees EEXIST and goes on to " (1)".
        const int fd = open(file.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            // The empty file itself holds the name from here on; the caller writes to it by path.
            close(fd);
            return file;
        }
        // Only a taken name is worth another number; a missing permission or a full disk would
        // fail the same way again.
        if (errno != EEXIST)
            return Failure{"the file " + file.path + " could not be made: " + std::strerror(errno)};
    }
    return Failure{"every numbered name for " + std::string(safe_name) + " is taken in " + directory};
}

}  // namespace telvar::shell
