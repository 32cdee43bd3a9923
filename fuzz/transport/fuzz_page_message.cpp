// What a page can send across the bridge: the argument text of a call, and
// the event commands that take the parsed value. Nothing may crash or
// throw; what parses stays within the nesting limit and survives a round
// trip through the JSON writer; the event bus answers every shape.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/bridge_transport.hpp"
#include "shell/events.hpp"

namespace {

int depth_of(const nlohmann::json& value) {
    int deepest = 0;
    if (value.is_structured()) {
        for (const auto& child : value) {
            deepest = std::max(deepest, depth_of(child));
        }
        return deepest + 1;
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = telvar::shell::parse_call_args(text);
    if (!parsed.ok()) {
        if (parsed.error().rfind("invalid arguments: ", 0) != 0) std::abort();
        return 0;
    }
    const nlohmann::json& value = parsed.value();
    if (depth_of(value) > telvar::shell::kMaxArgsDepth) std::abort();
    const std::string written = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto again = telvar::shell::parse_call_args(written);
    if (!again.ok() || again.value() != value) std::abort();

    telvar::shell::EventBus bus;
    std::size_t delivered = 0;
    bus.attach_webview("main", [&](std::uint64_t, std::string_view, const std::string&,
                                   const std::vector<telvar::shell::EventRecipient>& recipients) {
        delivered += recipients.size();
    });
    const telvar::shell::PageRef page{"main", 1};
    auto listened = bus.command_listen(page, value);
    (void)bus.command_emit(page, value);
    (void)bus.command_emit_to(page, value);
    (void)bus.command_unlisten(page, value);
    if (listened.ok() && !listened.value().is_number_unsigned()) std::abort();
    return 0;
}
