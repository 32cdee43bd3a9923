/*
 * Routes named JSON events from pages and native code to the subscriptions that want them. A page
 * call enters through a command method, which checks its arguments and then uses the bus's public
 * methods; emitting ends in deliver, which picks the receivers under the mutex and calls them
 * after releasing it. The mutex guards subscriptions, senders and counters. per_document_ and
 * page_count_ have to change together with pages_, or the limit per document and the early return
 * in document_gone go wrong.
 */
#include "shell/events.hpp"

#include "bridge/args.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <utility>
#include <vector>

namespace telvar::shell {

namespace {

// Read by parse_event_target from name to kind and by to_json from kind to name. A kind without a
// row would be refused on input and written as Any on output.
struct KindName {
    EventTargetKind kind;
    std::string_view name;
    bool labelled;
};
constexpr std::array<KindName, 6> kKinds{{
    {EventTargetKind::Any, "Any", false},
    {EventTargetKind::AnyLabel, "AnyLabel", true},
    {EventTargetKind::App, "App", false},
    {EventTargetKind::Window, "Window", true},
    {EventTargetKind::Webview, "Webview", true},
    {EventTargetKind::WebviewWindow, "WebviewWindow", true},
}};

// The argument shapes of the page commands; check_args gives the texts.
constexpr std::array kListenArgs{
    bridge::ArgSpec{"event", bridge::ArgType::String},
    bridge::ArgSpec{"target", bridge::ArgType::Any, false},
    bridge::ArgSpec{"handler", bridge::ArgType::Channel},
};
constexpr std::array kUnlistenArgs{
    bridge::ArgSpec{"event", bridge::ArgType::String},
    bridge::ArgSpec{"eventId", bridge::ArgType::Integer},
};
constexpr std::array kEmitArgs{
    bridge::ArgSpec{"event", bridge::ArgType::String},
    bridge::ArgSpec{"payload", bridge::ArgType::Any, false},
};
constexpr std::array kEmitToArgs{
    bridge::ArgSpec{"target", bridge::ArgType::Any},
    bridge::ArgSpec{"event", bridge::ArgType::String},
    bridge::ArgSpec{"payload", bridge::ArgType::Any, false},
};

// Gives the bus's own refusals one wording: a bad target in `listen` reads "invalid args `target`
// for command `listen`: " and then the reason.
std::string bad_arg(std::string_view command, std::string_view arg, std::string_view reason) {
    return "invalid args `" + std::string(arg) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

// Checks the arguments against their shape and the event name's alphabet;
// returns the event name.
Result<std::string> checked_event_name(std::string_view command, std::span<const bridge::ArgSpec> specs,
                                       const nlohmann::json& args) {
    if (auto error = bridge::check_args(command, specs, args)) {
        return Failure{std::move(*error)};
    }
    // The shape check has to pass first: at() and get() throw on a missing member or one of
    // another type.
    std::string name = args.at("event").get<std::string>();
    if (!is_valid_event_name(name)) {
        return Failure{bad_arg(command, "event",
                               "event names must be non-empty and contain only alphanumeric characters, "
                               "`-`, `/`, `:` and `_`")};
    }
    return name;
}

// Returns a reference into args, or to one shared null when the payload is absent, so args must
// outlive its use.
const nlohmann::json& payload_arg(const nlohmann::json& args) {
    static const nlohmann::json kNull;
    auto it = args.find("payload");
    return it == args.end() ? kNull : *it;
}

bool labels_equal(const EventTarget& a, const EventTarget& b) { return a.label == b.label; }

}  // namespace

Result<EventTarget> parse_event_target(const nlohmann::json& value) {
    // A bare text is a label whatever it says: "App" becomes AnyLabel with label "App", not the
    // App kind.
    if (value.is_string()) {
        return EventTarget::any_label(value.get<std::string>());
    }
    if (!value.is_object()) {
        return Failure{std::string("an event target is an object with a `kind`, or a label text")};
    }
    auto kind = value.find("kind");
    if (kind == value.end() || !kind->is_string()) {
        return Failure{std::string("an event target needs a `kind` text")};
    }
    for (const auto& entry : kKinds) {
        if (kind->get_ref<const std::string&>() != entry.name) {
            continue;
        }
        EventTarget target{entry.kind, {}};
        if (entry.labelled) {
            auto label = value.find("label");
            if (label == value.end() || !label->is_string()) {
                return Failure{"an event target of kind " + std::string(entry.name) + " needs a `label` text"};
            }
            target.label = label->get<std::string>();
        }
        return target;
    }
    return Failure{"unknown event target kind `" + kind->get<std::string>() + "`"};
}

nlohmann::json to_json(const EventTarget& target) {
    for (const auto& entry : kKinds) {
        if (entry.kind == target.kind) {
            nlohmann::json out = {{"kind", entry.name}};
            if (entry.labelled) {
                out["label"] = target.label;
            }
            return out;
        }
    }
    return {{"kind", "Any"}};
}

// The tests run from the widest kinds to the narrowest, and each relies on the earlier ones having
// returned. A listener on WebviewWindow "main" gets an event sent to Window "main"; a listener on
// Webview "main" does not, as the last line compares kinds too.
bool target_matches(const EventTarget& listener, const EventTarget& sent) {
    using K = EventTargetKind;
    if (listener.kind == K::Any || sent.kind == K::Any) {
        return true;
    }
    // Has to come before the label comparisons: App carries an empty label, so an AnyLabel target
    // with an empty label would otherwise match it.
    if (listener.kind == K::App || sent.kind == K::App) {
        return listener.kind == sent.kind;
    }
    if (listener.kind == K::AnyLabel || sent.kind == K::AnyLabel) {
        return labels_equal(listener, sent);
    }
    if (listener.kind == K::WebviewWindow || sent.kind == K::WebviewWindow) {
        return labels_equal(listener, sent);
    }
    return listener.kind == sent.kind && labels_equal(listener, sent);
}

bool is_valid_event_name(std::string_view name) {
    if (name.empty()) {
        return false;
    }
    // Explicit ASCII ranges do not depend on the locale. "file:open/1" passes; "file open" and
    // "file.open" do not.
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '/' || c == ':' || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// ---- EventBus ----------------------------------------------------------------

void EventBus::erase_pages_locked(const std::function<bool(const PageSubscription&)>& ends) {
    // Subscriptions are keyed by event name, so finding those of one document means walking them
    // all. Both loops go on from the iterator that erase returns, since the erased one is no
    // longer valid.
    for (auto name = pages_.begin(); name != pages_.end();) {
        for (auto it = name->second.begin(); it != name->second.end();) {
            if (ends(it->second)) {
                // The counter's key is read from the subscription, so this comes before the erase.
                // A counter that reaches zero is removed, so ended documents leave no entry
                // behind.
                auto count = per_document_.find({it->second.webview, it->second.document});
                if (count != per_document_.end() && --count->second == 0) per_document_.erase(count);
                --page_count_;
                it = name->second.erase(it);
            } else {
                ++it;
            }
        }
        name = name->second.empty() ? pages_.erase(name) : std::next(name);
    }
}

void EventBus::attach_webview(std::string webview_label, ChannelSender send) {
    std::lock_guard lock(mutex_);
    // Comes before the next line moves the label away, because the lambda holds it by reference.
    // The new shared_ptr leaves a delivery already under way with the sender it picked earlier.
    erase_pages_locked([&](const PageSubscription& sub) { return sub.webview == webview_label; });
    webviews_[std::move(webview_label)] = std::make_shared<ChannelSender>(std::move(send));
}

void EventBus::detach_webview(std::string_view webview_label) {
    std::lock_guard lock(mutex_);
    erase_pages_locked([&](const PageSubscription& sub) { return sub.webview == webview_label; });
    webviews_.erase(std::string(webview_label));
}

void EventBus::document_gone(std::string_view webview_label, std::uint64_t document_id) {
    std::lock_guard lock(mutex_);
    if (page_count_ == 0) return;
    erase_pages_locked([&](const PageSubscription& sub) {
        return sub.webview == webview_label && sub.document == document_id;
    });
}

std::optional<std::uint32_t> EventBus::listen_page(const PageRef& page, std::string event, EventTarget target,
                                                   std::uint64_t channel_id) {
    std::lock_guard lock(mutex_);
    // A document not seen before starts at zero. The call that finds 9999 still succeeds and the
    // one that finds 10000 is refused, before an id is used up.
    std::size_t& count = per_document_[{page.webview_label, page.document_id}];
    if (count >= kMaxPageSubscriptions) return std::nullopt;
    const std::uint32_t id = next_id_++;
    pages_[std::move(event)].emplace(
        id, PageSubscription{page.webview_label, page.document_id, std::move(target), channel_id});
    ++count;
    ++page_count_;
    return id;
}

void EventBus::unlisten_page(const PageRef& page, std::string_view event, std::uint32_t event_id) {
    std::lock_guard lock(mutex_);
    auto name = pages_.find(event);
    if (name == pages_.end()) return;
    auto it = name->second.find(event_id);
    // An id counts only under the event name it was made for and from the web view and document
    // that own it; otherwise nothing changes.
    if (it == name->second.end() || it->second.webview != page.webview_label ||
        it->second.document != page.document_id) {
        return;
    }
    auto count = per_document_.find({page.webview_label, page.document_id});
    if (count != per_document_.end() && --count->second == 0) per_document_.erase(count);
    --page_count_;
    name->second.erase(it);
    if (name->second.empty()) pages_.erase(name);
}

std::uint32_t EventBus::listen_native(std::string event, NativeListener listener) {
    std::lock_guard lock(mutex_);
    // Page and native subscriptions draw ids from the same counter. The shared_ptr lets deliver
    // hold the listener after the lock is gone, even if unlisten_native runs meanwhile.
    const std::uint32_t id = next_id_++;
    natives_.emplace(id, NativeSubscription{std::move(event), std::make_shared<NativeListener>(std::move(listener))});
    return id;
}

void EventBus::unlisten_native(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    natives_.erase(id);
}

void EventBus::emit(std::string_view event, const nlohmann::json& payload) { deliver(event, payload, std::nullopt); }

void EventBus::emit_to(const EventTarget& target, std::string_view event, const nlohmann::json& payload) {
    deliver(event, payload, target);
}

void EventBus::emit_to(std::string_view target_label, std::string_view event, const nlohmann::json& payload) {
    // As an AnyLabel target, a bare label reaches no native listener.
    deliver(event, payload, EventTarget::any_label(std::string(target_label)));
}

// Works in two phases: under the mutex it gathers senders and listeners as shared pointers, then
// it calls them unlocked. The mutex is not recursive, so calling them inside the lock would
// deadlock as soon as one called back into the bus. A receiver removed after the gathering may
// still get this one event.
void EventBus::deliver(std::string_view event, const nlohmann::json& payload,
                       const std::optional<EventTarget>& target) {
    // One delivery per document, with its subscriptions in order.
    struct DocumentDelivery {
        std::shared_ptr<ChannelSender> send;
        std::uint64_t document;
        std::vector<EventRecipient> recipients;
    };
    std::vector<DocumentDelivery> to_pages;
    std::vector<std::shared_ptr<NativeListener>> to_natives;
    {
        std::lock_guard lock(mutex_);
        if (auto name = pages_.find(event); name != pages_.end()) {
            for (const auto& [id, sub] : name->second) {
                if (target && !target_matches(sub.target, *target)) {
                    continue;
                }
                // listen_page does not ask whether the web view is attached, so a subscription can
                // have no sender; it is passed over here.
                auto view = webviews_.find(sub.webview);
                if (view == webviews_.end()) {
                    continue;
                }
                // Subscriptions 3 and 6 of document 7 and 5 of document 8 give two deliveries:
                // document 7 with ids 3 and 6, then document 8 with id 5. Comparing the sender
                // pointer as well keeps equal document ids of different web views apart.
                auto group = std::find_if(to_pages.begin(), to_pages.end(), [&](const DocumentDelivery& d) {
                    return d.send == view->second && d.document == sub.document;
                });
                if (group == to_pages.end()) {
                    group = to_pages.insert(to_pages.end(), DocumentDelivery{view->second, sub.document, {}});
                }
                group->recipients.push_back({sub.channel, id});
            }
        }
        const bool natives_included =
            !target || target->kind == EventTargetKind::Any || target->kind == EventTargetKind::App;
        if (natives_included) {
            for (const auto& [id, sub] : natives_) {
                if (sub.event == event) {
                    to_natives.push_back(sub.listener);
                }
            }
        }
    }
    // With no receiving page the payload is not written as text at all; native listeners take the
    // JSON value itself.
    if (!to_pages.empty()) {
        // Invalid UTF-8 in strings becomes U+FFFD instead of an exception.
        const std::string payload_json = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        for (const auto& delivery : to_pages) {
            (*delivery.send)(delivery.document, event, payload_json, delivery.recipients);
        }
    }
    for (const auto& listener : to_natives) {
        (*listener)(payload);
    }
}

std::size_t EventBus::page_subscription_count() const {
    std::lock_guard lock(mutex_);
    return page_count_;
}

// ---- Page commands -------------------------------------------------------------

Result<nlohmann::json> EventBus::command_listen(const PageRef& page, const nlohmann::json& args) {
    constexpr std::string_view kCommand = "listen";
    auto name = checked_event_name(kCommand, kListenArgs, args);
    if (!name.ok()) {
        return Failure{std::move(name).error()};
    }
    EventTarget target;
    if (auto it = args.find("target"); it != args.end() && !it->is_null()) {
        auto parsed = parse_event_target(*it);
        if (!parsed.ok()) {
            return Failure{bad_arg(kCommand, "target", parsed.error())};
        }
        target = std::move(parsed).value();
    }
    // Dereferenced below without a test: this relies on kListenArgs declaring `handler` as a
    // Channel and on the shape check having turned other values away.
    const auto channel = bridge::parse_channel_ref(args.at("handler"));
    const auto id = listen_page(page, std::move(name).value(), std::move(target), *channel);
    if (!id) {
        return Failure{"too many event listeners: a page may have " + std::to_string(kMaxPageSubscriptions) +
                       " at a time"};
    }
    return nlohmann::json(*id);
}

Result<nlohmann::json> EventBus::command_unlisten(const PageRef& page, const nlohmann::json& args) {
    constexpr std::string_view kCommand = "unlisten";
    auto name = checked_event_name(kCommand, kUnlistenArgs, args);
    if (!name.ok()) {
        return Failure{std::move(name).error()};
    }
    // An id no subscription of this page has is nothing to end.
    const auto& id = args.at("eventId");
    // The range test keeps the narrowing from hitting another subscription: 4294967297 would
    // become 1. Negative, fractional and too large ids are skipped, and the page still gets null.
    if (id.is_number_unsigned() && id.get<std::uint64_t>() <= UINT32_MAX) {
        unlisten_page(page, name.value(), id.get<std::uint32_t>());
    }
    return nlohmann::json(nullptr);
}

// The calling page is not used, so a page that listens to the event it emits receives it too. The
// null answer comes after delivery and does not tell whether anyone received the event.
Result<nlohmann::json> EventBus::command_emit(const PageRef&, const nlohmann::json& args) {
    auto name = checked_event_name("emit", kEmitArgs, args);
    if (!name.ok()) {
        return Failure{std::move(name).error()};
    }
    emit(name.value(), payload_arg(args));
    return nlohmann::json(nullptr);
}

Result<nlohmann::json> EventBus::command_emit_to(const PageRef&, const nlohmann::json& args) {
    constexpr std::string_view kCommand = "emit_to";
    auto name = checked_event_name(kCommand, kEmitToArgs, args);
    if (!name.ok()) {
        return Failure{std::move(name).error()};
    }
    // Parsed after the event name, so a bad name is the error reported when both are wrong.
    auto target = parse_event_target(args.at("target"));
    if (!target.ok()) {
        return Failure{bad_arg(kCommand, "target", target.error())};
    }
    emit_to(target.value(), name.value(), payload_arg(args));
    return nlohmann::json(nullptr);
}

}  // namespace telvar::shell
