// The program's own page for a main-frame load that failed (no network, an
// address not found, a refused or unanswered connection, a certificate
// that is not trusted): the product's name and icon, the reason in plain
// words and a Retry button, in place of WebKit's bare error page. It tries
// again by itself, 1 s after the first failure and twice as long after
// each further one up to 60 s, and at once when the network comes back;
// the service's page loads as soon as it answers. A certificate failure
// offers no way to go on without it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "shell/facility.hpp"

namespace telvar::app {

enum class LoadFailureKind { Offline, NameNotFound, Refused, TimedOut, Certificate, Other };

// What went wrong, from the network monitor's view and WebKit's error text.
LoadFailureKind classify_load_failure(bool network_available, bool certificate_error, std::string_view message);

// The plain words for `kind`: a headline and one sentence.
struct LoadFailureText {
    std::string headline;
    std::string explanation;
};
LoadFailureText load_failure_text(LoadFailureKind kind, std::string_view product_name);

// The seconds before the next automatic try, after `failures` failures in a
// row (1, 2, 4, ... 60).
unsigned retry_delay_seconds(unsigned failures);

// The whole page. `icon_uri` is an image address (a data: URI); `detail`
// is WebKit's own text, shown small; `script` the page's script text.
std::string load_failure_page(std::string_view product_name, std::string_view icon_uri, const LoadFailureText& text,
                              std::string_view detail, unsigned retry_seconds, std::string_view script);

shell::Facility load_failure_facility();

}  // namespace telvar::app
