// Page titles, as any page sets them, read for an unread count. Never
// crashes; a count found is the number written in the parentheses that open
// the title, and text after the count's blank does not change it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>

#include "desktop/launcher_entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string title = in.ConsumeRandomLengthString(64);
    const std::string rest = in.ConsumeRemainingBytesAsString();
    auto count = telvar::desktop::unread_count_from_title(title);
    if (!count) return 0;
    if (*count > 999'999'999u) std::abort();
    const auto open = title.find('(');
    if (open == std::string::npos || title.find_first_not_of(" \t") != open) std::abort();
    const auto digits = title.substr(open + 1, title.find_first_not_of("0123456789", open + 1) - open - 1);
    if (digits.empty() || std::stoull(digits) != *count) std::abort();
    if (telvar::desktop::unread_count_from_title(title + " " + rest) != count) std::abort();
    return 0;
}
