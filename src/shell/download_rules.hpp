// What the shell decides about a download a page starts, as plain values:
// whether it is accepted, the file name it gets and the folder it goes to.
// No GTK here; the glue that applies these to WebKit's downloads is
// shell/downloads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "bridge/gate.hpp"

namespace telvar::shell {

// What WebKit tells about a download when it starts.
struct DownloadSource {
    std::string_view request_uri;
    // The request's Referer header: the address of the document that
    // started it (WebKit sets none for blob: and data: requests).
    std::optional<std::string_view> referer;
    // The current address of the web view the download belongs to; nullopt
    // when it belongs to none of ours.
    std::optional<std::string_view> view_uri;
};

enum class DownloadVerdict {
    Accept,
    NoWebView,       // started by no web view of ours
    OtherPage,       // the web view shows a page of another origin
    OtherOrigin,     // the file comes from another origin
    NotMainFrame,    // started by another document than the main frame's
    OpaqueSource,    // data: and other addresses any frame can make
};

// Accepted only from the service's own main-frame document: the web view
// shows a page of the frontend origin, and
//   - an http(s) file of the frontend origin whose Referer is that page's
//     address (a sub-frame's request carries its own address, which a page
//     cannot forge; a missing Referer is refused), or
//   - a blob: file whose origin is the frontend's (only documents of that
//     origin can make one).
// Everything else is refused.
DownloadVerdict decide_download(const bridge::OriginClassifier& origins, const DownloadSource& source);

// Why a download was refused, for the line on standard error.
std::string_view describe(DownloadVerdict verdict);

// The suggested name made safe to create in the download folder: the last
// path component only, control characters and invalid UTF-8 replaced,
// leading dots and surrounding blanks removed, at most 200 bytes; "download"
// when nothing is left.
std::string safe_download_name(std::string_view suggested);

// `name` with " (n)" before its extension ("a.tar.gz" keeps ".tar.gz");
// n == 0 gives `name` itself.
std::string numbered_name(std::string_view name, unsigned n);

// The folder downloads go to: the XDG download directory, unless it is
// unset or is the home directory itself; then `home`/Downloads.
std::string download_directory(std::optional<std::string_view> xdg_download_dir, std::string_view home);

struct ReservedFile {
    std::string path;
    std::string name;  // the file's name in the folder
};

// Creates the folder when missing (0700), then a new empty file in it
// named after `safe_name`, numbered when that name is taken. The file is
// made with O_EXCL, so an existing file is never opened, replaced or
// followed through a link.
Result<ReservedFile> reserve_download_file(const std::string& directory, std::string_view safe_name);

}  // namespace telvar::shell
