#pragma once
// The UI-process end of the page bridge: page calls in, answers and channel
// messages out, for one web view.
//
// Calls reach the UI through the web-process extension (src/shell/webext),
// which tags each with the address of the document that made it, read in
// that document at the moment of the call, and whether it came from the
// main frame. This class hands them on and carries the answers back; it
// decides nothing: the key check and the sub-frame rule belong to the gate.
// It reads no argument text and copies no body before the gate has let a
// call through: IncomingCall::read_arguments does that, afterwards.

#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/outside_json.hpp"
#include "base/result.hpp"
#include "shell/events.hpp"

namespace telvar::shell {

namespace detail {
class Outbox;
struct CallPayload;
}  // namespace detail

// One page call as it arrived. Texts keep every byte the page sent, NUL
// characters included.
struct IncomingCall {
    std::string invoke_key;  // as the page sent it; empty when missing
    std::string command;
    std::string frame_url;  // the calling document's address at call time
    bool main_frame = false;
    std::uint64_t document_id = 0;  // the main-frame document the call belongs to

    // Empty until read_arguments() has run.
    // The parsed argument value (any JSON type: the page decides). Null when
    // args_error is set.
    nlohmann::json args;
    // A raw byte body (Uint8Array/ArrayBuffer), carried without any text
    // encoding.
    std::optional<std::vector<std::uint8_t>> body;
    // Non-empty when the argument text or the body was unusable (not JSON,
    // too large, too deep); a call that passes the gate is rejected with it.
    std::string args_error;

    // Parses the argument text and copies the body into the members above.
    // Meant for calls the gate lets through: a dropped call is never read.
    // Later calls do nothing.
    void read_arguments();

    // The message the call came in, until read_arguments() has run.
    std::shared_ptr<const detail::CallPayload> payload;
};

// Settles one page call. Move-only; the first settle wins, later ones are
// ignored. Settling is allowed from any thread: the answer is posted to the
// GUI main context and sent from there, after every channel message sent
// before it. Destroying an unsettled reply drops the call: the page never
// gets an answer. A call from a sub-frame comes with a reply that answers
// nothing.
class CallReply {
public:
    CallReply() noexcept = default;  // a reply that answers nothing
    CallReply(CallReply&& other) noexcept;
    CallReply& operator=(CallReply&& other) noexcept;
    CallReply(const CallReply&) = delete;
    CallReply& operator=(const CallReply&) = delete;
    ~CallReply();

    void resolve(const nlohmann::json& value);
    void resolve_bytes(std::vector<std::uint8_t> bytes);
    void reject(std::string_view text);

    // Whether the call still waits for an answer from this object.
    [[nodiscard]] bool pending() const noexcept { return outbox_ != nullptr; }
    // How many calls of this web view wait for their answers, this one
    // included (0 for a reply that answers nothing).
    [[nodiscard]] std::size_t calls_waiting() const noexcept;

private:
    friend class BridgeTransport;
    CallReply(std::shared_ptr<detail::Outbox> outbox, std::uint64_t document, std::uint64_t call) noexcept;
    void release() noexcept;

    std::shared_ptr<detail::Outbox> outbox_;
    std::uint64_t document_ = 0;
    std::uint64_t call_ = 0;
};

class BridgeTransport {
public:
    using CallHandler = std::function<void(IncomingCall, CallReply)>;
    using DocumentGoneHandler = std::function<void(std::uint64_t document_id)>;

    // Connects to the web view (and keeps a reference to it). on_call runs on
    // the GUI thread for every call; on_document_gone runs on the GUI thread
    // when a main-frame document is replaced or its web process ends. Turns
    // off the web view's back/forward page cache: a document restored from
    // it would come back without a new document id, with its channels and
    // subscriptions already ended.
    BridgeTransport(WebKitWebView* view, CallHandler on_call, DocumentGoneHandler on_document_gone);
    // Disconnects what it connected. It does not report the current document
    // as gone; the owner ends that document's state itself.
    ~BridgeTransport();
    BridgeTransport(const BridgeTransport&) = delete;
    BridgeTransport& operator=(const BridgeTransport&) = delete;

    // Sends one JSON message to a page channel of the given document; callable
    // from any thread. Messages reach the page's channel in the order they
    // were sent. Messages for a document that is not (or no longer) the web
    // view's current main-frame document are dropped, and so are messages
    // that find kMaxQueuedBytes already waiting to go out (answers always
    // queue: the page waits for them).
    void send_channel_message(std::uint64_t document_id, std::uint64_t channel_id, const nlohmann::json& message);
    // Sends one event to several channels of a document as one message: each
    // channel gets {"event": event, "id": its id, "payload": the payload}.
    // `payload_json` is the payload's JSON text. In order with the channel
    // messages; callable from any thread.
    void send_event(std::uint64_t document_id, std::string_view event, const std::string& payload_json,
                    const std::vector<EventRecipient>& recipients);

    // The id of the web view's current main-frame document, 0 before the
    // first one. GUI thread only.
    [[nodiscard]] std::uint64_t current_document() const;

    // Points a web context at the extension and hands every new web process a
    // serial of its own and `invoke_key`, with which the web processes drop
    // calls of another key before sending them on (the gate still checks
    // every call; without a key they send every call). Must run before the
    // context starts its first web process. configure_installed looks the
    // directory up with find_web_extension_dir() and returns false when
    // there is none.
    static void configure_context(WebKitWebContext* context, const std::string& extension_dir,
                                  const std::string& invoke_key = {});
    static bool configure_installed(WebKitWebContext* context, const std::string& invoke_key);

private:
    static gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer self);
    static void on_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self);
    void handle_call(WebKitUserMessage* message);
    void set_document(std::uint64_t document_id);

    WebKitWebView* view_;
    CallHandler on_call_;
    DocumentGoneHandler on_document_gone_;
    std::shared_ptr<detail::Outbox> outbox_;
    gulong message_handler_ = 0;
    gulong terminated_handler_ = 0;
};

// The directory holding the web-process extension: <exe dir>/lib/telvar/webext,
// <exe dir>/../lib/telvar/webext or <exe dir>/../../lib/telvar/webext (the
// first that holds the module), else $TELVAR_WEBEXT_DIR; empty when none.
[[nodiscard]] std::string find_web_extension_dir();

// Limits on the argument text and the body of one call.
inline constexpr std::size_t kMaxArgsBytes = 64u * 1024u * 1024u;
inline constexpr std::size_t kMaxBodyBytes = 64u * 1024u * 1024u;
inline constexpr int kMaxArgsDepth = kMaxJsonDepth;
// Calls of one web view waiting for their answers at once; the handler
// refuses calls past it with too_many_calls_text().
inline constexpr std::size_t kMaxWaitingCalls = 4096;
// Channel messages and events waiting to go out to one web view, in bytes.
inline constexpr std::size_t kMaxQueuedBytes = 128u * 1024u * 1024u;
[[nodiscard]] std::string_view too_many_calls_text();

// Parses the argument text of a call: the value, or the error text the page
// gets when its call passes the gate. Exposed for tests and fuzzing.
[[nodiscard]] Result<nlohmann::json> parse_call_args(std::string_view text);

}  // namespace telvar::shell
