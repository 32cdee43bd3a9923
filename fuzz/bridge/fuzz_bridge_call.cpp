// Random page calls through the gate and the argument checks. Never crashes,
// and nothing outside the grants passes: a Pass needs the run's key from the
// main frame and either a granted name from an own page in window "main", an
// own command from an own page, or the channel-data command.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bridge/args.hpp"
#include "bridge/gate.hpp"
#include "bridge/path_commands.hpp"
#include "bridge/resource_table.hpp"

namespace {

using namespace telvar::bridge;

// The key the gate is told to expect. It has to reappear in fuzzed calls for any Pass to be
// reached, which is why key_kind 0 below copies it instead of waiting for the fuzzer to guess it.
constexpr std::string_view kKey = "c0ffee-run-key-1234";

// Real names stand beside near misses: the bare prefix "plugin:" and "Quit_app", which differs
// from "quit_app" only in case.
const char* const kCommands[] = {
    "plugin:notification|notify", "plugin:window|set_title", "plugin:window|close", "quit_app",
    "get_pending_update", "plugin:__channel__|fetch", "plugin:opener|open_url", "plugin:log|log",
    "plugin:", "plugin:event|listen", "Quit_app", "plugin:path|join",
};
const char* const kAddresses[] = {
    "https://chat.telvar.app/", "https://chat.telvar.app:443/a?b#c", "http://chat.telvar.app/",
    "https://chat.telvar.app:444/", "https://example.com/", "https://chat.telvar.app@example.com/",
    "about:blank", "", "https://CHAT.TELVAR.APP/", "blob:https://chat.telvar.app/1",
    "https://chat.telvar.app/@example.com/", "https://chat.telvar.app\\@example.com/",
    "https://chat.telvar.app.example.com/", " https://chat.telvar.app/", "https://chat.telvar.app",
};
const char* const kLabels[] = {"main", "other", "", "Main", "main "};

// One boolean chooses between a free string of up to 96 bytes and a list entry. The size must be
// at least 1, since size - 1 would wrap at 0. Once the input is used up the provider returns false
// and the lowest index, so an empty input picks the first entry of each list.
std::string pick(FuzzedDataProvider& in, const char* const* list, std::size_t size) {
    if (in.ConsumeBool()) return in.ConsumeRandomLengthString(96);
    return list[in.ConsumeIntegralInRange<std::size_t>(0, size - 1)];
}

// Independent of the classifier: the one frontend's origin, after parsing.
bool is_own_address(const std::string& address) {
    auto url = telvar::net::Url::parse(address);
    if (!url.ok() || url->scheme() != "https" || !url->host_record()) return false;
    const auto port = url->port_number().value_or(443);
    return port == 443 && telvar::net::serialize_host(*url->host_record()) == "chat.telvar.app";
}

// Aborting is what makes libFuzzer record the input as a failure; the message tells which rule
// broke and for which command.
void fail(const char* what, const std::string& command) {
    std::fprintf(stderr, "gate let through %s: %s\n", what, command.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Static, because libFuzzer calls this function many times in one process and these three do
    // not depend on the input.
    static const PermissionSet set = build_permission_set();
    static const OriginClassifier origins = OriginClassifier::from_address("https://chat.telvar.app/").value();
    static const path::PathEnvironment env = [] {
        path::PathEnvironment e;
        // Only HOME is set and the working directory is fixed, so a failing input does not depend
        // on the environment of the machine that runs it.
        e.variable = [](std::string_view name) -> std::optional<std::string> {
            if (name == "HOME") return std::string("/home/fuzz");
            return std::nullopt;
        };
        e.current_directory = [] { return std::string("/work"); };
        e.identifier = "com.telvar.app";
        return e;
    }();

    FuzzedDataProvider in(data, size);
    const std::string command = pick(in, kCommands, std::size(kCommands));
    const std::string address = pick(in, kAddresses, std::size(kAddresses));
    const std::string window = pick(in, kLabels, std::size(kLabels));
    const std::string webview = pick(in, kLabels, std::size(kLabels));
    // 0 sends the right key, 1 a fuzzed one, 2 none at all. For 2 a string is still drawn but
    // never put into the call.
    const int key_kind = in.ConsumeIntegralInRange(0, 2);
    const std::string key = key_kind == 0 ? std::string(kKey) : in.ConsumeRandomLengthString(40);
    const bool main_frame = in.ConsumeBool();
    // Must stay the last draw, as it takes everything left. Changing the order of the draws above
    // changes what saved inputs mean.
    const std::string args_text = in.ConsumeRemainingBytesAsString();

    PageCallView call{.command = command, .window_label = window, .webview_label = webview,
                      .page_address = address, .main_frame = main_frame};
    if (key_kind != 2) call.invoke_key = key;
    const GateDecision decision = check_page_call(call, GateContext{kKey, origins, set});

    // Differential: the classifier's prefix path and memory agree with a parse.
    if ((origins.classify(address) == PageOrigin::Own) != is_own_address(address)) {
        std::fprintf(stderr, "origin classified wrongly: %s\n", address.c_str());
        std::abort();
    }
    // A refusal must repeat the page's command unchanged, as in "Command quit_app not allowed by
    // ACL".
    if (const auto* refuse = std::get_if<Refuse>(&decision)) {
        if (refuse->text != "Command " + command + " not allowed by ACL") std::abort();
    }
    if (const auto* pass = std::get_if<Pass>(&decision)) {
        // The key is compared as text because a fuzzed key of kind 1 may happen to equal kKey.
        // Kind 2 is tested apart, since its string was never sent, whatever it holds.
        if (!main_frame || key_kind == 2 || key != kKey) fail("a call without the key", command);
        const bool own = is_own_address(address);
        const bool exempt = command == kChannelFetchCommand;
        const bool own_command = !command.starts_with("plugin:");
        const bool granted = set.allowed.count(command) != 0 && window == "main";
        // The channel-data command is excused from the address and window rules, but not from the
        // key and main frame check above. An own command such as "quit_app" may pass from window
        // "other"; a "plugin:" name needs both a grant and window "main".
        if (!exempt && !(own && (granted || own_command))) fail("an ungranted call", command);
        // A call that passes only as an own command or as the channel-data command must carry no
        // matched entries.
        if (!pass->matched.empty() && !granted) fail("entries for an ungranted call", command);
    }
    if (const auto* drop = std::get_if<Drop>(&decision)) {
        // The line names the page's command; it may hold the key only if the name did.
        if (command.find(kKey) == std::string::npos &&
            drop_report_line(command, drop->reason).find(kKey) != std::string::npos) {
            std::abort();
        }
    }

    // Arguments: any JSON through the checks and the path commands.
    const nlohmann::json args = nlohmann::json::parse(args_text, nullptr, false);
    if (args.is_discarded()) return 0;
    // Only rid is marked true, and the at("rid") below relies on check_args refusing an object
    // that lacks it.
    static constexpr ArgSpec kSpecs[] = {
        {"rid", ArgType::Integer, true},       {"onEvent", ArgType::Channel, false},
        {"headers", ArgType::Array, false},    {"timeout", ArgType::Number, false},
        {"bytes", ArgType::Bytes, false},      {"label", ArgType::String, false},
        {"flag", ArgType::Bool, false},        {"options", ArgType::Object, false},
        {"value", ArgType::Any, false},
    };
    const auto error = check_args("download", kSpecs, args);
    // Both conditions guard the lookups: value() throws on anything but an object and at() on a
    // missing key, and an uncaught exception would end the run. An absent onEvent is passed on as
    // null.
    if (!error && args.is_object()) {
        (void)parse_channel_ref(args.value("onEvent", nlohmann::json()));
        (void)resource_id_from_json(args.at("rid"));
    }
    static const char* const kPathCommands[] = {"basename", "dirname", "extname", "is_absolute", "join",
                                                "normalize", "resolve", "resolve_directory", "nope"};
    // Runs even when check_args reported an error, so the path commands see arguments of every
    // JSON shape.
    for (const char* name : kPathCommands) (void)path::run_path_command(name, args, env);
    return 0;
}
