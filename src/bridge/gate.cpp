#include "bridge/gate.hpp"

#include <mutex>

#include "bridge/texts.hpp"

namespace telvar::bridge {

namespace {

constexpr std::string_view kFacilityPrefix = "plugin:";

std::optional<std::uint16_t> effective_port(const net::Url& url) {
    if (auto port = url.port_number()) return port;
    return net::default_port(url.scheme());
}

bool keys_equal(std::string_view given, std::string_view expected) {
    if (expected.empty() || given.size() != expected.size()) return false;
    // Constant time, so a page cannot learn the key byte by byte: every byte
    // is looked at, and the differences only gathered. Read through volatile
    // so the compiler cannot stop at the first difference.
    const volatile unsigned char* a = reinterpret_cast<const volatile unsigned char*>(given.data());
    const volatile unsigned char* b = reinterpret_cast<const volatile unsigned char*>(expected.data());
    unsigned char difference = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) difference = static_cast<unsigned char>(difference | (a[i] ^ b[i]));
    return difference == 0;
}

bool any_matches(const std::vector<net::Glob>& patterns, std::string_view label) {
    for (const auto& pattern : patterns) {
        if (pattern.matches(label)) return true;
    }
    return false;
}

bool origin_matches(const OriginKind& kind, PageOrigin origin, std::string_view page_address) {
    if (const auto* other = std::get_if<OtherOrigin>(&kind)) {
        return origin == PageOrigin::Other && other->url.matches(page_address);
    }
    return origin == PageOrigin::Own;
}

}  // namespace

struct OriginClassifier::Cache {
    std::mutex mutex;
    bool filled = false;
    std::string address;
    PageOrigin origin = PageOrigin::Other;
};

OriginClassifier::OriginClassifier(const net::Url& frontend)
    : scheme_(frontend.scheme()),
      host_(frontend.host_record() ? net::serialize_host(*frontend.host_record()) : std::string()),
      port_(effective_port(frontend)),
      cache_(std::make_shared<Cache>()) {
    // A frontend without a host has an opaque origin: nothing is the same
    // origin as it, so every page is Other.
    if (!frontend.host_record()) {
        scheme_.clear();
        return;
    }
    // For a special scheme the authority of "scheme://authority/..." ends at
    // the first "/" and nothing after it can change or fail the parse of
    // scheme, host and port (URL Standard 4.4, "special authority ignore
    // slashes", "host" and "path start" states), so this prefix proves Own.
    if (frontend.is_special() && frontend.scheme() != "file") own_prefix_ = frontend.origin_text() + "/";
}

Result<OriginClassifier> OriginClassifier::from_address(std::string_view frontend_address) {
    auto url = net::Url::parse(frontend_address);
    if (!url.ok()) return Failure{std::move(url).error()};
    return OriginClassifier(url.value());
}

PageOrigin OriginClassifier::classify(std::string_view page_address) const {
    if (!own_prefix_.empty() && page_address.starts_with(own_prefix_)) return PageOrigin::Own;
    {
        std::lock_guard lock(cache_->mutex);
        if (cache_->filled && cache_->address == page_address) return cache_->origin;
    }
    PageOrigin origin = PageOrigin::Other;
    if (!scheme_.empty()) {
        auto url = net::Url::parse(page_address);
        if (url.ok() && url->scheme() == scheme_ && url->host_record() &&
            effective_port(url.value()) == port_ && net::serialize_host(*url->host_record()) == host_) {
            origin = PageOrigin::Own;
        }
    }
    std::lock_guard lock(cache_->mutex);
    cache_->filled = true;
    cache_->address.assign(page_address);
    cache_->origin = origin;
    return origin;
}

PageOrigin classify_origin(const net::Url& frontend, std::string_view page_address) {
    return OriginClassifier(frontend).classify(page_address);
}

GateDecision check_page_call(const PageCallView& call, const GateContext& context) {
    // 1. Key. Sub-frames never receive the bridge script, so a call from one
    //    is dropped whatever key it claims.
    if (!call.main_frame) return Drop{DropReason::SubFrame};
    if (!call.invoke_key || !keys_equal(*call.invoke_key, context.invoke_key)) {
        return Drop{DropReason::WrongKey};
    }

    // 2. Origin.
    const PageOrigin origin = context.origins.classify(call.page_address);

    // 3. Lookup.
    Pass pass;
    const PermissionSet& set = context.permissions;
    if (set.denied.find(call.command) == set.denied.end()) {
        if (const auto it = set.allowed.find(call.command); it != set.allowed.end()) {
            for (const AllowedCommand& entry : it->second) {
                if (!origin_matches(entry.origin, origin, call.page_address)) continue;
                if (any_matches(entry.webviews, call.webview_label) ||
                    any_matches(entry.windows, call.window_label)) {
                    pass.matched.push_back(&entry);
                }
            }
        }
    }

    // 4. Gate.
    if (pass.matched.empty() && call.command != kChannelFetchCommand &&
        (origin == PageOrigin::Other || call.command.starts_with(kFacilityPrefix) ||
         set.app_commands_checked)) {
        return Refuse{texts::not_allowed(call.command)};
    }
    return pass;
}

std::string drop_report_line(std::string_view command, DropReason reason) {
    return reason == DropReason::SubFrame ? texts::dropped_sub_frame(command)
                                          : texts::dropped_wrong_key(command);
}

CommandTarget split_command(std::string_view name) {
    if (!name.starts_with(kFacilityPrefix)) return OwnCommand{name};
    const std::string_view rest = name.substr(kFacilityPrefix.size());
    const auto bar = rest.find('|');
    if (bar == std::string_view::npos) return FacilityCommand{rest, {}};
    return FacilityCommand{rest.substr(0, bar), rest.substr(bar + 1)};
}

std::string facility_not_found_text(const FacilityCommand& target) {
    return texts::plugin_not_found(target.facility);
}

std::string command_not_found_text(const CommandTarget& target) {
    if (const auto* facility = std::get_if<FacilityCommand>(&target)) {
        return texts::command_not_found(facility->command);
    }
    return texts::command_not_found(std::get<OwnCommand>(target).name);
}

}  // namespace telvar::bridge
