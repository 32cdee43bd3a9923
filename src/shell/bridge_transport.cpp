#include "shell/bridge_transport.hpp"

#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>
#include <variant>

#include "shell/webext/protocol.hpp"

namespace telvar::shell {

namespace {

// Answers and channel messages go out in batches of up to about this many
// bytes of JSON text, so that thousands of them cost a few IPC messages.
constexpr std::size_t kBatchBytes = 1u << 20;

constexpr const char* kModuleFile = "libtelvar-webext.so";

// The bound on queued channel messages. Test builds may set a smaller one
// (TELVAR_TEST_MAX_QUEUED_BYTES, in bytes), so that a test fills it with a
// few MiB instead of more than a hundred.
std::size_t queued_bytes_bound() {
#if TELVAR_TEST_OVERRIDES_ON
    if (const char* text = std::getenv("TELVAR_TEST_MAX_QUEUED_BYTES")) {
        char* end = nullptr;
        const unsigned long long value = std::strtoull(text, &end, 10);
        if (*text != '\0' && *end == '\0' && value > 0) return static_cast<std::size_t>(value);
    }
#endif
    return kMaxQueuedBytes;
}

// Invalid sequences become U+FFFD. NUL characters are kept: they are valid
// UTF-8, and a rejection text names what the page sent, all of it (GLib's
// validation takes them for the end of the text).
std::string valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (true) {
        const std::size_t nul = text.find('\0');
        const std::string_view piece = text.substr(0, nul);
        if (g_utf8_validate(piece.data(), static_cast<gssize>(piece.size()), nullptr)) {
            out.append(piece);
        } else {
            g_autofree char* valid = g_utf8_make_valid(piece.data(), static_cast<gssize>(piece.size()));
            out.append(valid);
        }
        if (nul == std::string_view::npos) {
            return out;
        }
        out += '\0';
        text.remove_prefix(nul + 1);
    }
}

// The JSON text of a value; invalid UTF-8 in strings becomes U+FFFD instead
// of an exception.
std::string json_text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Call ids are counted by the page; beyond this a double is no integer.
constexpr double kMaxCallId = 9007199254740992.0;

static_assert(kMaxArgsBytes == wire::kMaxArgsBytes && kMaxBodyBytes == wire::kMaxBodyBytes &&
              kMaxWaitingCalls == wire::kMaxWaitingCalls);

// The bytes of an "ay" child of a message, without a copy.
std::string_view bytes_of(GVariant* bytes) {
    gsize size = 0;
    const void* data = g_variant_get_fixed_array(bytes, &size, 1);
    return size == 0 ? std::string_view() : std::string_view(static_cast<const char*>(data), size);
}

}  // namespace

std::string_view too_many_calls_text() { return wire::kTooManyCallsText; }

namespace detail {

// A call's message, kept for its argument text and body.
struct CallPayload {
    explicit CallPayload(GVariant* parameters) : message(g_variant_ref(parameters)) {}
    CallPayload(const CallPayload&) = delete;
    CallPayload& operator=(const CallPayload&) = delete;
    ~CallPayload() { g_variant_unref(message); }

    GVariant* child(gsize index) const { return g_variant_get_child_value(message, index); }

    GVariant* message;
};

// Children of a kCallSignature message.
enum CallField : gsize { kDocument, kCallId, kMainFrame, kUrl, kKey, kCommand, kArgs, kFlags, kBody };

}  // namespace detail

void IncomingCall::read_arguments() {
    if (!payload) {
        return;
    }
    const std::shared_ptr<const detail::CallPayload> message = std::move(payload);
    g_autoptr(GVariant) flags_variant = message->child(detail::kFlags);
    const guchar flags = g_variant_get_byte(flags_variant);
    if ((flags & wire::kArgsTooLarge) != 0) {
        args_error = wire::kArgsTooLargeText;
        return;
    }
    if ((flags & wire::kBodyTooLarge) != 0) {
        args_error = wire::kBodyTooLargeText;
        return;
    }
    if ((flags & wire::kHasBody) != 0) {
        g_autoptr(GVariant) bytes = message->child(detail::kBody);
        const std::string_view data = bytes_of(bytes);
        if (data.size() > kMaxBodyBytes) {
            args_error = wire::kBodyTooLargeText;
            return;
        }
        body.emplace(data.begin(), data.end());
    }
    g_autoptr(GVariant) text = message->child(detail::kArgs);
    auto parsed = parse_call_args(bytes_of(text));
    if (parsed.ok()) {
        args = std::move(parsed).value();
    } else {
        args_error = std::move(parsed).error();
        body.reset();
    }
}

Result<nlohmann::json> parse_call_args(std::string_view text) {
    if (text.empty()) {
        return Failure{std::string("invalid arguments: the call carries no argument text")};
    }
    if (text.size() > kMaxArgsBytes) {
        return Failure{std::string(wire::kArgsTooLargeText)};
    }
    auto parsed = parse_outside_json(text);
    if (!parsed) return Failure{"invalid arguments: " + parsed.error().message};
    return std::move(parsed).value();
}

namespace detail {

// One entry of a deliver message: "[kind,id,value]", for a document.
struct EntryOut {
    std::uint64_t document;
    std::string entry;
};
// A raw answer, which travels as a message of its own.
struct BytesOut {
    std::uint64_t document;
    std::uint64_t call;
    std::vector<std::uint8_t> bytes;
};
using Outgoing = std::variant<EntryOut, BytesOut>;

// Everything that goes from the UI to the pages of one web view passes
// through this one queue, so answers never overtake channel messages sent
// before them. Shared with the replies, which may outlive the transport.
class Outbox : public std::enable_shared_from_this<Outbox> {
public:
    explicit Outbox(GMainContext* context) : context_(context) {}
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;
    ~Outbox() { g_main_context_unref(context_); }

    // Queues an item for the next turn of the GUI main loop, where
    // everything queued by then goes out in as few IPC messages as it can.
    // An answer given on the GUI thread while nothing else waits goes out at
    // once instead: a page waiting for it should not wait for another turn.
    // A droppable item (a channel message) is dropped when the queue holds
    // kMaxQueuedBytes already (see queued_bytes_bound()); returns whether it
    // was queued.
    bool push(Outgoing item, bool droppable = false) {
        const std::size_t size = item_size(item);
        bool schedule = false;
        {
            std::lock_guard lock(mutex_);
            if (droppable && queued_bytes_ + size > bound_) {
                return false;
            }
            queued_bytes_ += size;
            items_.push_back(std::move(item));
            schedule = !scheduled_;
            scheduled_ = true;
        }
        if (schedule && !droppable && g_main_context_is_owner(context_)) {
            drain();
            return true;
        }
        if (schedule) {
            GSource* source = g_idle_source_new();
            // Ahead of other work that is ready at the same time: the page
            // waits for this.
            g_source_set_priority(source, G_PRIORITY_HIGH);
            g_source_set_callback(
                source,
                [](gpointer data) -> gboolean {
                    (*static_cast<std::shared_ptr<Outbox>*>(data))->drain();
                    return G_SOURCE_REMOVE;
                },
                new std::shared_ptr<Outbox>(shared_from_this()),
                [](gpointer data) { delete static_cast<std::shared_ptr<Outbox>*>(data); });
            g_source_attach(source, context_);
            g_source_unref(source);
        }
        return true;
    }

    // GUI thread only, like everything below.
    void attach(WebKitWebView* view) { view_ = view; }
    void detach() {
        view_ = nullptr;
        document_ = 0;
    }
    std::uint64_t document() const { return document_; }
    void set_document(std::uint64_t document) { document_ = document; }

    // Calls waiting for their answers (any thread).
    void call_opened() { waiting_.fetch_add(1, std::memory_order_relaxed); }
    void call_closed() { waiting_.fetch_sub(1, std::memory_order_relaxed); }
    std::size_t waiting() const { return waiting_.load(std::memory_order_relaxed); }

private:
    void drain() {
        std::deque<Outgoing> items;
        {
            std::lock_guard lock(mutex_);
            items.swap(items_);
            scheduled_ = false;
            queued_bytes_ = 0;
        }
        std::string batch;
        for (auto& item : items) {
            // Whatever is meant for a document that is gone is dropped.
            if (auto* entry = std::get_if<EntryOut>(&item)) {
                if (view_ == nullptr || entry->document != document_) {
                    continue;
                }
                if (!batch.empty() && batch.size() + entry->entry.size() > kBatchBytes) {
                    send_batch(batch);
                }
                batch += batch.empty() ? '[' : ',';
                batch += entry->entry;
            } else if (auto* bytes = std::get_if<BytesOut>(&item)) {
                if (view_ == nullptr || bytes->document != document_) {
                    continue;
                }
                send_batch(batch);
                send_bytes(*bytes);
            }
        }
        send_batch(batch);
    }

    void send(const char* name, GVariant* parameters) {
        webkit_web_view_send_message_to_page(view_, webkit_user_message_new(name, parameters), nullptr, nullptr,
                                             nullptr);
    }

    void send_batch(std::string& batch) {
        if (batch.empty()) {
            return;
        }
        batch += ']';
        // JSON text written by nlohmann::json holds no NUL byte (control
        // characters in strings are escapes), so it travels as "s" whole.
        send(wire::kDeliverMessage,
             g_variant_new(wire::kDeliverSignature, static_cast<guint64>(document_), batch.c_str()));
        batch.clear();
    }

    void send_bytes(BytesOut& out) {
        auto* bytes = new std::vector<std::uint8_t>(std::move(out.bytes));
        GVariant* bytes_variant = g_variant_new_from_data(
            G_VARIANT_TYPE_BYTESTRING, bytes->empty() ? nullptr : bytes->data(), bytes->size(), TRUE,
            [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, bytes);
        send(wire::kBytesMessage,
             g_variant_new("(td@ay)", static_cast<guint64>(document_), static_cast<double>(out.call), bytes_variant));
    }

    static std::size_t item_size(const Outgoing& item) {
        if (const auto* entry = std::get_if<EntryOut>(&item)) return entry->entry.size();
        return std::get<BytesOut>(item).bytes.size();
    }

    GMainContext* context_;
    const std::size_t bound_ = queued_bytes_bound();
    std::mutex mutex_;
    std::deque<Outgoing> items_;
    std::size_t queued_bytes_ = 0;
    bool scheduled_ = false;
    WebKitWebView* view_ = nullptr;
    std::uint64_t document_ = 0;
    std::atomic<std::size_t> waiting_{0};
};

// "[kind,id,value]"
std::string entry_text(wire::Delivery kind, std::uint64_t id, const std::string& value_json) {
    return "[" + std::to_string(static_cast<std::uint32_t>(kind)) + "," + std::to_string(id) + "," + value_json + "]";
}

}  // namespace detail

// ---- CallReply ----------------------------------------------------------------

CallReply::CallReply(std::shared_ptr<detail::Outbox> outbox, std::uint64_t document, std::uint64_t call) noexcept
    : outbox_(std::move(outbox)), document_(document), call_(call) {
    outbox_->call_opened();
}

std::size_t CallReply::calls_waiting() const noexcept { return outbox_ ? outbox_->waiting() : 0; }

CallReply::CallReply(CallReply&& other) noexcept
    : outbox_(std::move(other.outbox_)), document_(other.document_), call_(other.call_) {}

CallReply& CallReply::operator=(CallReply&& other) noexcept {
    if (this != &other) {
        release();
        outbox_ = std::move(other.outbox_);
        document_ = other.document_;
        call_ = other.call_;
    }
    return *this;
}

CallReply::~CallReply() { release(); }

void CallReply::release() noexcept {
    if (!outbox_) {
        return;
    }
    // The page's promise stays pending for good; the page can let go of it.
    try {
        outbox_->push(detail::EntryOut{document_, detail::entry_text(wire::Delivery::Forget, call_, "null")});
    } catch (...) {
        // Out of memory while queueing: the page keeps one promise it could have let go.
    }
    outbox_->call_closed();
    outbox_.reset();
}

void CallReply::resolve(const nlohmann::json& value) {
    if (!outbox_) {
        return;
    }
    outbox_->push(detail::EntryOut{document_, detail::entry_text(wire::Delivery::Resolve, call_, json_text(value))});
    outbox_->call_closed();
    outbox_.reset();
}

void CallReply::resolve_bytes(std::vector<std::uint8_t> bytes) {
    if (!outbox_) {
        return;
    }
    outbox_->push(detail::BytesOut{document_, call_, std::move(bytes)});
    outbox_->call_closed();
    outbox_.reset();
}

void CallReply::reject(std::string_view text) {
    if (!outbox_) {
        return;
    }
    outbox_->push(detail::EntryOut{
        document_, detail::entry_text(wire::Delivery::Reject, call_, json_text(nlohmann::json(valid_utf8(text))))});
    outbox_->call_closed();
    outbox_.reset();
}

// ---- BridgeTransport -------------------------------------------------------

BridgeTransport::BridgeTransport(WebKitWebView* view, CallHandler on_call, DocumentGoneHandler on_document_gone)
    : view_(WEBKIT_WEB_VIEW(g_object_ref(view))),
      on_call_(std::move(on_call)),
      on_document_gone_(std::move(on_document_gone)),
      outbox_(std::make_shared<detail::Outbox>(g_main_context_ref_thread_default())) {
    outbox_->attach(view_);
    webkit_settings_set_enable_page_cache(webkit_web_view_get_settings(view_), FALSE);
    message_handler_ = g_signal_connect(view_, "user-message-received", G_CALLBACK(on_user_message), this);
    terminated_handler_ = g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_process_terminated), this);
}

BridgeTransport::~BridgeTransport() {
    for (gulong handler : {message_handler_, terminated_handler_}) {
        if (handler != 0 && g_signal_handler_is_connected(view_, handler)) {
            g_signal_handler_disconnect(view_, handler);
        }
    }
    outbox_->detach();
    g_object_unref(view_);
}

std::uint64_t BridgeTransport::current_document() const { return outbox_->document(); }

void BridgeTransport::send_channel_message(std::uint64_t document_id, std::uint64_t channel_id,
                                           const nlohmann::json& message) {
    outbox_->push(
        detail::EntryOut{document_id, detail::entry_text(wire::Delivery::Channel, channel_id, json_text(message))},
        true);
}

void BridgeTransport::send_event(std::uint64_t document_id, std::string_view event, const std::string& payload_json,
                                 const std::vector<EventRecipient>& recipients) {
    if (recipients.empty()) {
        return;
    }
    std::string value = R"({"event":)" + json_text(nlohmann::json(valid_utf8(event))) + R"(,"payload":)";
    value.reserve(value.size() + payload_json.size() + 16 + recipients.size() * 16);
    value += payload_json;
    value += R"(,"to":[)";
    for (std::size_t i = 0; i < recipients.size(); ++i) {
        if (i > 0) value += ',';
        value += '[';
        value += std::to_string(recipients[i].channel);
        value += ',';
        value += std::to_string(recipients[i].id);
        value += ']';
    }
    value += "]}";
    outbox_->push(detail::EntryOut{document_id, detail::entry_text(wire::Delivery::Event, 0, value)}, true);
}

gboolean BridgeTransport::on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
    auto* self = static_cast<BridgeTransport*>(data);
    const char* name = webkit_user_message_get_name(message);
    if (g_strcmp0(name, wire::kCallMessage) == 0) {
        self->handle_call(message);
        return TRUE;
    }
    if (g_strcmp0(name, wire::kDocumentMessage) == 0) {
        GVariant* parameters = webkit_user_message_get_parameters(message);
        if (parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE(wire::kDocumentSignature))) {
            guint64 document = 0;
            g_variant_get(parameters, wire::kDocumentSignature, &document);
            self->set_document(document);
        }
        return TRUE;
    }
    return FALSE;
}

void BridgeTransport::on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    static_cast<BridgeTransport*>(data)->set_document(0);
}

void BridgeTransport::set_document(std::uint64_t document_id) {
    const std::uint64_t previous = outbox_->document();
    outbox_->set_document(document_id);
    if (previous != 0 && previous != document_id && on_document_gone_) {
        on_document_gone_(previous);
    }
}

void BridgeTransport::handle_call(WebKitUserMessage* message) {
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(wire::kCallSignature))) {
        return;  // not from our extension: left unanswered
    }
    guint64 document = 0;
    double call_id = 0;
    gboolean main_frame = FALSE;
    g_variant_get_child(parameters, detail::kDocument, "t", &document);
    g_variant_get_child(parameters, detail::kCallId, "d", &call_id);
    g_variant_get_child(parameters, detail::kMainFrame, "b", &main_frame);
    g_autoptr(GVariant) frame_uri = g_variant_get_child_value(parameters, detail::kUrl);
    g_autoptr(GVariant) key = g_variant_get_child_value(parameters, detail::kKey);
    g_autoptr(GVariant) command = g_variant_get_child_value(parameters, detail::kCommand);

    // Everything the page sent is outside input: whatever it holds, this
    // boundary answers or drops it and never lets an exception out into
    // WebKit's signal emission.
    try {
        IncomingCall call;
        call.invoke_key = bytes_of(key);
        call.command = bytes_of(command);
        call.frame_url = bytes_of(frame_uri);
        call.main_frame = main_frame != FALSE;
        call.document_id = document;
        call.payload = std::make_shared<const detail::CallPayload>(parameters);
        // Only main-frame documents can be answered; the reply to a call
        // from a sub-frame (which the gate never lets run) answers nothing.
        CallReply reply = call.main_frame && call_id >= 1 && call_id <= kMaxCallId
                              ? CallReply(outbox_, document, static_cast<std::uint64_t>(call_id))
                              : CallReply();
        if (on_call_) {
            on_call_(std::move(call), std::move(reply));
        }
    } catch (const std::exception&) {
        // Out of memory for this call, or a handler that threw: the call is
        // dropped.
    }
}

void BridgeTransport::configure_context(WebKitWebContext* context, const std::string& extension_dir,
                                        const std::string& invoke_key) {
    webkit_web_context_set_web_extensions_directory(context, extension_dir.c_str());
    static const char* const kConfiguredKey = "telvar-bridge-configured";
    if (g_object_get_data(G_OBJECT(context), kConfiguredKey) != nullptr) {
        return;
    }
    g_object_set_data(G_OBJECT(context), kConfiguredKey, GINT_TO_POINTER(1));
    g_signal_connect_data(
        context, "initialize-web-extensions", G_CALLBACK(+[](WebKitWebContext* ctx, gpointer key) {
            // A serial per web process keeps document ids of different
            // processes apart.
            static std::atomic<std::uint32_t> serial{0};
            const std::uint32_t mine = ++serial;
            webkit_web_context_set_web_extensions_initialization_user_data(
                ctx, g_variant_new(wire::kInitSignature, static_cast<guint64>(mine),
                                   static_cast<const std::string*>(key)->c_str()));
        }),
        new std::string(valid_utf8(invoke_key)),
        [](gpointer key, GClosure*) { delete static_cast<std::string*>(key); }, GConnectFlags(0));
}

bool BridgeTransport::configure_installed(WebKitWebContext* context, const std::string& invoke_key) {
    const std::string dir = find_web_extension_dir();
    if (dir.empty()) {
        return false;
    }
    configure_context(context, dir, invoke_key);
    return true;
}

std::string find_web_extension_dir() {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path exe = fs::read_symlink("/proc/self/exe", error);
    if (!error) {
        const fs::path dir = exe.parent_path();
        for (const fs::path& candidate :
             {dir / "lib/telvar/webext", dir / "../lib/telvar/webext", dir / "../../lib/telvar/webext"}) {
            if (fs::is_regular_file(candidate / kModuleFile, error)) {
                const fs::path canonical = fs::weakly_canonical(candidate, error);
                return (error ? candidate.lexically_normal() : canonical).string();
            }
        }
    }
    if (const char* env = std::getenv("TELVAR_WEBEXT_DIR"); env != nullptr && *env != '\0') {
        return env;
    }
    return {};
}

}  // namespace telvar::shell
