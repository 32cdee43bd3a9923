// The window-state reader on arbitrary bytes. What it accepts must survive
// the writer and the reader again unchanged, and the writer's text must be
// accepted as it stands.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/window_state_file.hpp"

using namespace telvar::desktop;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto states = parse_window_state(text);
    if (!states.ok()) {
        if (states.error().message().empty()) std::abort();
        return 0;
    }
    const std::string written = serialize_window_state(states.value());
    auto again = parse_window_state(written);
    if (!again.ok() || !(again.value() == states.value())) std::abort();
    if (serialize_window_state(again.value()) != written) std::abort();
    return 0;
}
