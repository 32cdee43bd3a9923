#pragma once
// Page events: named JSON payloads sent by the native side or by pages to
// the pages that subscribed and to native listeners.
//
// A page subscribes with a channel of its own; each event reaches it as the
// channel message {"event": name, "id": subscription id, "payload": value}.
// Only subscriptions that exist when an event is sent receive it: nothing is
// stored or replayed, and a subscription ends with its document.
//
// Subscriptions are kept by event name, so an emit costs what its own
// subscriptions cost; its payload is written as JSON text once, and each
// document gets it once, with the list of its subscriptions that receive it.
// A document has at most kMaxPageSubscriptions at a time.
//
// No GTK here: the bus reaches pages through a sender function per web
// view (the shell passes BridgeTransport::send_event).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"

namespace telvar::shell {

// Whom an event is sent to, or whose events a subscription wants.
// JSON form: {"kind": "Any"} | {"kind": "App"} |
// {"kind": "AnyLabel" | "Window" | "Webview" | "WebviewWindow", "label": text}.
enum class EventTargetKind { Any, AnyLabel, App, Window, Webview, WebviewWindow };

struct EventTarget {
    EventTargetKind kind = EventTargetKind::Any;
    std::string label;  // empty for Any and App

    static EventTarget any() { return {}; }
    static EventTarget any_label(std::string label) { return {EventTargetKind::AnyLabel, std::move(label)}; }
    bool operator==(const EventTarget&) const = default;
};

[[nodiscard]] Result<EventTarget> parse_event_target(const nlohmann::json& value);
[[nodiscard]] nlohmann::json to_json(const EventTarget& target);

// Whether a subscription with target `listener` receives an event sent to
// `sent`. Any on either side matches everything; AnyLabel matches every
// labelled target of that label; App matches only App; WebviewWindow
// matches Window and Webview of the same label; otherwise kind and label
// must be equal.
[[nodiscard]] bool target_matches(const EventTarget& listener, const EventTarget& sent);

// Event names are non-empty and made of ASCII letters, digits, '-', '/', ':'
// and '_'.
[[nodiscard]] bool is_valid_event_name(std::string_view name);

// Subscriptions one document may hold at once.
inline constexpr std::size_t kMaxPageSubscriptions = 10000;

// One subscription an event is for: its channel and its id.
struct EventRecipient {
    std::uint64_t channel = 0;
    std::uint32_t id = 0;
    bool operator==(const EventRecipient&) const = default;
};

// The page a call came from.
struct PageRef {
    std::string webview_label;
    std::uint64_t document_id = 0;
};

class EventBus {
public:
    // One event for some subscriptions of one document: its name, the
    // payload as JSON text, and the subscriptions in subscription order.
    using ChannelSender = std::function<void(std::uint64_t document_id, std::string_view event,
                                             const std::string& payload_json,
                                             const std::vector<EventRecipient>& recipients)>;
    using NativeListener = std::function<void(const nlohmann::json& payload)>;

    EventBus() = default;
    EventBus(const EventBus&) = delete;
    EventBus& operator=(const EventBus&) = delete;

    // Every method is safe from any thread. Senders and native listeners are
    // called on the emitting thread, without any lock of the bus held, so
    // they may call back into it.

    // A web view whose pages can subscribe; replaces an earlier one of the
    // same label. Detaching ends all of its subscriptions.
    void attach_webview(std::string webview_label, ChannelSender send);
    void detach_webview(std::string_view webview_label);
    // Ends the subscriptions of a document (BridgeTransport's on_document_gone).
    void document_gone(std::string_view webview_label, std::uint64_t document_id);

    // A page subscription; returns its id (the page's event id), or nothing
    // when the document has kMaxPageSubscriptions already.
    std::optional<std::uint32_t> listen_page(const PageRef& page, std::string event, EventTarget target,
                                             std::uint64_t channel_id);
    // Ends a subscription of that page's own; others' ids are ignored.
    void unlisten_page(const PageRef& page, std::string_view event, std::uint32_t event_id);

    // A listener in the program itself. Native listeners receive every
    // emit() of their name and the emit_to() calls aimed at Any or App.
    std::uint32_t listen_native(std::string event, NativeListener listener);
    void unlisten_native(std::uint32_t id);

    // To every target: all subscribed pages of every web view and the native
    // listeners.
    void emit(std::string_view event, const nlohmann::json& payload);
    // To subscriptions whose target matches (target_matches); a bare label
    // is the AnyLabel target.
    void emit_to(const EventTarget& target, std::string_view event, const nlohmann::json& payload);
    void emit_to(std::string_view target_label, std::string_view event, const nlohmann::json& payload);

    // The page commands of the event facility. Each takes the calling page
    // and the call's argument object and answers like a command: a JSON
    // value, or the rejection text.
    //   listen   {event: text, target?: target (Any when absent), handler: channel} -> event id
    //   unlisten {event: text, eventId: number}                                    -> null
    //   emit     {event: text, payload?: any}                                      -> null
    //   emit_to  {target: target | label text, event: text, payload?: any}         -> null
    [[nodiscard]] Result<nlohmann::json> command_listen(const PageRef& page, const nlohmann::json& args);
    [[nodiscard]] Result<nlohmann::json> command_unlisten(const PageRef& page, const nlohmann::json& args);
    [[nodiscard]] Result<nlohmann::json> command_emit(const PageRef& page, const nlohmann::json& args);
    [[nodiscard]] Result<nlohmann::json> command_emit_to(const PageRef& page, const nlohmann::json& args);

    [[nodiscard]] std::size_t page_subscription_count() const;

private:
    struct PageSubscription {
        std::string webview;
        std::uint64_t document;
        EventTarget target;
        std::uint64_t channel;
    };
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
    };
    using Subscriptions = std::map<std::uint32_t, PageSubscription>;  // in subscription order
    struct NativeSubscription {
        std::string event;
        std::shared_ptr<NativeListener> listener;
    };

    void deliver(std::string_view event, const nlohmann::json& payload, const std::optional<EventTarget>& target);
    // Ends the subscriptions `ends` picks. Caller holds the mutex.
    void erase_pages_locked(const std::function<bool(const PageSubscription&)>& ends);

    mutable std::mutex mutex_;
    std::uint32_t next_id_ = 1;
    std::unordered_map<std::string, std::shared_ptr<ChannelSender>> webviews_;
    std::unordered_map<std::string, Subscriptions, NameHash, std::equal_to<>> pages_;  // by event name
    std::map<std::pair<std::string, std::uint64_t>, std::size_t> per_document_;  // (web view, document) -> count
    std::size_t page_count_ = 0;
    std::map<std::uint32_t, NativeSubscription> natives_;
};

}  // namespace telvar::shell
