// A web view whose web process ended abnormally (it crashed, or the kernel
// or WebKit ended it for its memory) would stay blank for good. The shell
// reloads its page instead, after a delay that doubles with every end that
// follows soon after the last reload, so a page that always crashes is
// retried slowly rather than in a hot loop.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

typedef struct _WebKitWebView WebKitWebView;

namespace telvar::shell {

class ReloadBackoff {
public:
    using Clock = std::chrono::steady_clock;
    struct Policy {
        std::chrono::milliseconds first{500};
        std::chrono::milliseconds cap{30'000};
        // A page that ran this long after its reload counts as recovered:
        // its next end starts again at `first`.
        std::chrono::milliseconds stable{60'000};
    };

    ReloadBackoff() = default;
    explicit ReloadBackoff(Policy policy) : policy_(policy) {}

    // The delay before the reload that answers an end at `now`.
    std::chrono::milliseconds next_delay(Clock::time_point now);
    // The reload was made at `now`.
    void reloaded(Clock::time_point now) { last_reload_ = now; }

private:
    Policy policy_;
    unsigned ends_ = 0;  // since the page last counted as recovered
    std::optional<Clock::time_point> last_reload_;
};

class Core;

// Watches the web view of window `label`; `address` is loaded when the web
// process ended before any page was shown. Ends of the web process that the
// program itself asks for (at exit, or through the API) are left alone.
void recover_web_process(Core& core, WebKitWebView* view, const std::string& label, const std::string& address);

}  // namespace telvar::shell
