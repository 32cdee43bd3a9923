/*
 * Ties WebKit's download signals to the download rules and reports how accepted downloads ended.
 * handle_downloads hooks the web context; on_download_started then judges each new download and
 * attaches one shared DownloadState to three of its signals. on_decide_destination cancels a
 * refused download or reserves a file for an accepted one, and on_failed records the error.
 * on_finished comes last, after a failure too, and there the outcome is reported and a failed
 * download's remains are removed.
 */
#include "shell/downloads.hpp"

#include <glib/gstdio.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include "shell/core.hpp"
#include "shell/download_rules.hpp"
#include "shell/gobject_ptr.hpp"

namespace telvar::shell {
namespace {

constexpr std::size_t kShownAddressBytes = 160;  // a data: address may be megabytes

struct DownloadState {
    // Weak, so that a download still held by WebKit does not keep the Core alive.
    std::weak_ptr<Core> core;
    bool accepted = false;
    // Empty until a destination is reserved, which is how on_finished tells an early failure from
    // one that may have left a partial file.
    std::optional<ReservedFile> file;
    // The first error recorded is kept; empty means no failure so far.
    std::string error;
};
using StatePtr = std::shared_ptr<DownloadState>;

template <class Callback>
void connect(WebKitDownload* download, const char* signal, Callback callback, const StatePtr& state) {
    // Each connection owns its own heap copy of the shared pointer, freed with the closure, so the
    // state lives until the last handler is gone. G_CALLBACK hides the callback's type from the
    // compiler: its parameters must match the signal's by hand.
    g_signal_connect_data(download, signal, G_CALLBACK(callback), new StatePtr(state),
                          [](gpointer data, GClosure*) { delete static_cast<StatePtr*>(data); }, GConnectFlags(0));
}

std::string shown_address(const char* uri) {
    std::string text = uri ? uri : "";
    if (text.size() > kShownAddressBytes) text = text.substr(0, kShownAddressBytes) + "...";
    return text;
}

void notify(DownloadState& state, DownloadNotice notice) {
    // Once the Core is gone, the notice is dropped silently.
    auto core = state.core.lock();
    if (core && core->download_notifier) core->download_notifier(notice);
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    DownloadState& state = **static_cast<StatePtr*>(data);
    if (!state.accepted) {
        webkit_download_cancel(download);
        // TRUE ends the signal's emission, so WebKit's default handler does not choose a
        // destination after the cancel.
        return TRUE;
    }
    const char* xdg = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    const std::string directory =
        download_directory(xdg ? std::optional<std::string_view>(xdg) : std::nullopt, g_get_home_dir());
    auto file = reserve_download_file(directory, safe_download_name(suggested ? suggested : ""));
    if (!file) {
        // Set before cancelling, because the cancel makes WebKit emit "failed" with its own
        // message, and on_failed keeps the one already there.
        state.error = file.error();
        webkit_download_cancel(download);
        return TRUE;
    }
    // Made before the next line moves the path out of `file`.
    GCharPtr uri(g_filename_to_uri(file->path.c_str(), nullptr, nullptr));
    state.file = std::move(file.value());
    // The file is ours and empty: WebKit writes into it, and its clean-up
    // after a failure can only remove this file.
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, uri.get());
    return TRUE;
}

void on_failed(WebKitDownload*, GError* error, gpointer data) {
    DownloadState& state = **static_cast<StatePtr*>(data);
    if (state.error.empty()) state.error = error ? error->message : "unknown error";
}

// The server may end the connection early without WebKit counting it as a
// failure: a body shorter than its announced length is one.
std::string short_body_error(WebKitDownload* download) {
    WebKitURIResponse* response = webkit_download_get_response(download);
    const guint64 expected = response ? webkit_uri_response_get_content_length(response) : 0;
    const guint64 received = webkit_download_get_received_data_length(download);
    // An expected length of 0 means none was announced, so nothing can be judged. With 1000 bytes
    // announced and 400 received, the download counts as failed.
    if (expected == 0 || received >= expected) return {};
    return "the connection ended after " + std::to_string(received) + " of " + std::to_string(expected) + " bytes";
}

void on_finished(WebKitDownload* download, gpointer data) {
    DownloadState& state = **static_cast<StatePtr*>(data);
    // The refusal was already printed when the download started, so it raises no notice.
    if (!state.accepted) return;
    if (!state.file) {
        // Name and path stay empty because no file was made; print_download_notice picks its
        // wording by the empty path.
        if (!state.error.empty()) notify(state, {DownloadNotice::Outcome::Failed, "", "", state.error});
        return;
    }
    const ReservedFile& file = *state.file;
    // Checked only when WebKit reported no failure, so its own message is not replaced.
    if (state.error.empty()) state.error = short_body_error(download);
    if (state.error.empty()) {
        notify(state, {DownloadNotice::Outcome::Finished, file.name, file.path, ""});
        return;
    }
    // The name was reserved for this download alone: what is left under it
    // (nothing, or a part of the file) is removed.
    struct stat now {};
    // g_lstat does not follow links, so only a regular file found under the name itself is
    // removed.
    if (g_lstat(file.path.c_str(), &now) == 0 && S_ISREG(now.st_mode)) g_unlink(file.path.c_str());
    notify(state, {DownloadNotice::Outcome::Failed, file.name, file.path, state.error});
}

std::optional<std::string_view> view_address(Core& core, WebKitWebView* view) {
    if (!view) return std::nullopt;
    for (const auto& [label, entry] : core.windows) {
        if (entry->view != view) continue;
        // The result borrows the web view's own string, so it must be used before the view's
        // address can change. A known view without an address gives "", which is judged as a page,
        // unlike nullopt, which means no view of ours.
        const char* uri = webkit_web_view_get_uri(view);
        return std::string_view(uri ? uri : "");
    }
    return std::nullopt;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto core = static_cast<std::weak_ptr<Core>*>(data)->lock();
    if (!core) return;
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* request_uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    SoupMessageHeaders* headers = request ? webkit_uri_request_get_http_headers(request) : nullptr;
    const char* referer = headers ? soup_message_headers_get_one(headers, "Referer") : nullptr;

    // These views borrow strings from the request and the web view; they serve decide_download
    // below and are not kept in the state.
    const DownloadSource source{request_uri ? request_uri : "",
                                referer ? std::optional<std::string_view>(referer) : std::nullopt,
                                view_address(*core, webkit_download_get_web_view(download))};
    auto state = std::make_shared<DownloadState>();
    state->core = core;
    const DownloadVerdict verdict = decide_download(*core->origins, source);
    state->accepted = verdict == DownloadVerdict::Accept;
    if (!state->accepted) {
        // describe returns a string_view, which need not end in NUL as %s requires, hence the
        // copy.
        const std::string why(describe(verdict));
        std::fprintf(stderr, "telvar: a download of %s was refused: %s\n", shown_address(request_uri).c_str(),
                     why.c_str());
    }
    // WebKit asks for the destination once the response is in; every
    // download is decided there, so its default folder is never used.
    connect(download, "decide-destination", on_decide_destination, state);
    connect(download, "failed", on_failed, state);
    connect(download, "finished", on_finished, state);
}

}  // namespace

void print_download_notice(const DownloadNotice& notice) {
    if (notice.outcome == DownloadNotice::Outcome::Finished)
        std::fprintf(stderr, "telvar: download finished: %s\n", notice.path.c_str());
    else if (notice.path.empty())
        std::fprintf(stderr, "telvar: a download failed: %s\n", notice.error.c_str());
    else
        std::fprintf(stderr, "telvar: the download of %s failed: %s\n", notice.name.c_str(), notice.error.c_str());
    std::fflush(stderr);
}

// A shared_ptr must already own the Core: inside its constructor weak_from_this is empty, and
// on_download_started would return at once for each download. Call it once per context, since a
// second call would connect a second handler and judge each download twice.
void handle_downloads(Core& core, WebKitWebContext* context) {
    g_signal_connect_data(context, "download-started", G_CALLBACK(on_download_started),
                          new std::weak_ptr<Core>(core.weak_from_this()),
                          [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<Core>*>(data); },
                          GConnectFlags(0));
}

}  // namespace telvar::shell
