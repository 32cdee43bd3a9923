// The gate every page call passes before it reaches a facility or the
// program's own command table: invoke key, page origin, lookup in the
// permission set, refusal. Dispatch itself is the shell's; this module only
// splits the command name and produces its not-found texts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "bridge/permission_set.hpp"
#include "net/url.hpp"

namespace telvar::bridge {

// The shell's internal command through which a page collects data another
// command streams to it over a channel. It passes the gate for every page
// whose call carries the right key.
inline constexpr std::string_view kChannelFetchCommand = "plugin:__channel__|fetch";

// Own: same scheme, host and port as the frontend address (a port written
// out equal to the scheme's default counts as elided). Other: everything
// else, including addresses that do not parse.
enum class PageOrigin { Own, Other };

PageOrigin classify_origin(const net::Url& frontend, std::string_view page_address);

// The frontend's origin parsed once. Addresses in the canonical form the web
// view reports are recognised by prefix; others are parsed, and the last one
// is remembered, since a page makes its calls from one address at a time.
// Thread-safe.
class OriginClassifier {
public:
    explicit OriginClassifier(const net::Url& frontend);
    static Result<OriginClassifier> from_address(std::string_view frontend_address);

    PageOrigin classify(std::string_view page_address) const;

private:
    struct Cache;
    // "https://host[:port]/": an address starting with it is Own without a
    // parse. Empty when the frontend's scheme is not special.
    std::string own_prefix_;
    std::string scheme_;
    std::string host_;
    std::optional<std::uint16_t> port_;  // effective port: written or default
    std::shared_ptr<Cache> cache_;
};

// One call as the transport delivers it. Views into the caller's buffers.
struct PageCallView {
    std::string_view command;
    std::string_view window_label;
    std::string_view webview_label;
    std::string_view page_address;
    bool main_frame = true;
    std::optional<std::string_view> invoke_key;  // nullopt when the call carried none
};

enum class DropReason { WrongKey, SubFrame };

// Never answered; the caller writes `drop_report_line` to standard error.
struct Drop {
    DropReason reason;
};
// Answered with a rejection carrying `text`.
struct Refuse {
    std::string text;
};
// Goes on to dispatch. `matched` points into the permission set; empty for
// the program's own commands and the channel-data command.
struct Pass {
    std::vector<const AllowedCommand*> matched;
};
using GateDecision = std::variant<Drop, Refuse, Pass>;

struct GateContext {
    std::string_view invoke_key;  // this run's key; an empty key admits nothing
    const OriginClassifier& origins;
    const PermissionSet& permissions;
};

GateDecision check_page_call(const PageCallView& call, const GateContext& context);

// One line (no newline) for standard error; never contains a key.
std::string drop_report_line(std::string_view command, DropReason reason);

// Dispatch: "plugin:" + facility + "|" + command, split at the first "|"
// (command empty when there is none); any other name is an own command.
struct FacilityCommand {
    std::string_view facility;
    std::string_view command;
};
struct OwnCommand {
    std::string_view name;
};
using CommandTarget = std::variant<FacilityCommand, OwnCommand>;

CommandTarget split_command(std::string_view name);

// "plugin " + facility + " not found"; "Command " + command + " not found"
// (for an own command, the whole name).
std::string facility_not_found_text(const FacilityCommand& target);
std::string command_not_found_text(const CommandTarget& target);

}  // namespace telvar::bridge
