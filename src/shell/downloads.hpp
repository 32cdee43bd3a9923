// Downloads that pages start. WebKit's own handling would save any frame's
// download under the page's name (and its clean-up of a failed one deletes
// whatever file has that name); the shell takes every download instead:
// refused unless download_rules accepts it, otherwise saved into a file of
// its own making in the download folder, and the user told how it ended.
#pragma once

#include <functional>
#include <string>

typedef struct _WebKitWebContext WebKitWebContext;

namespace telvar::shell {

struct DownloadNotice {
    enum class Outcome { Finished, Failed };
    Outcome outcome = Outcome::Finished;
    std::string name;   // the file's name in the download folder
    std::string path;   // the whole path
    std::string error;  // Failed: why
};

// Tells the user how an accepted download ended. Runs on the GUI thread.
using DownloadNotifier = std::function<void(const DownloadNotice&)>;

// The notifier in place until the program sets another: one line on
// standard error.
void print_download_notice(const DownloadNotice& notice);

class Core;

// Takes over every download of the core's web context.
void handle_downloads(Core& core, WebKitWebContext* context);

}  // namespace telvar::shell
