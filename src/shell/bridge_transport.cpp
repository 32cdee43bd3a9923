#include "shell/bridge_transport.hpp"

#include <unistd.h>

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

namespace wire = telvar::shell::wire;

namespace {

// Channel messages are sent in batches of about this many bytes of JSON
// text, so that thousands of small messages cost a few IPC messages.
constexpr std::size_t kChannelBatchBytes = 1u << 20;

constexpr const char* kModuleFile = "libtelvar-webext.so";

std::string valid_utf8(std::string_view text) {
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        return std::string(text);
    }
    g_autofree char* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    return valid;
}

// The JSON text of a value; invalid UTF-8 in strings becomes U+FFFD instead
// of an exception.
std::string json_text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Whether brackets nest deeper than the limit, outside of strings. The
// parser itself does not recurse, but other code walking the value does.
bool nests_deeper_than(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                if (++depth > limit) {
                    return true;
                }
                break;
            case ']':
            case '}':
                --depth;
                break;
            default:
                break;
        }
    }
    return false;
}

void unref_message(WebKitUserMessage* message) {
    if (message != nullptr) {
        g_object_unref(message);
    }
}

}  // namespace

Result<nlohmann::json> parse_call_args(std::string_view text) {
    if (text.empty()) {
        return Failure{std::string("invalid arguments: the call carries no argument text")};
    }
    if (text.size() > kMaxArgsBytes) {
        return Failure{std::string("invalid arguments: larger than 64 MiB")};
    }
    if (nests_deeper_than(text, kMaxArgsDepth)) {
        return Failure{"invalid arguments: nested deeper than " + std::to_string(kMaxArgsDepth) + " levels"};
    }
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        // Drop the library's "[json.exception.parse_error.101] " prefix.
        std::string_view what = e.what();
        if (auto end = what.find("] "); !what.empty() && what.front() == '[' && end != std::string_view::npos) {
            what.remove_prefix(end + 2);
        }
        return Failure{"invalid arguments: " + std::string(what)};
    }
}

namespace detail {

struct ChannelOut {
    std::uint64_t document;
    std::string pair;  // "[channel,message]"
};
struct ReplyOut {
    WebKitUserMessage* message;
    wire::ReplyKind kind;
    std::string text;
    std::vector<std::uint8_t> bytes;
};
struct ReleaseOut {
    WebKitUserMessage* message;
};
using Outgoing = std::variant<ChannelOut, ReplyOut, ReleaseOut>;

// Everything that goes from the UI to the pages of one web view passes
// through this one queue, so answers never overtake channel messages sent
// before them. Shared with the replies, which may outlive the transport.
class Outbox : public std::enable_shared_from_this<Outbox> {
public:
    explicit Outbox(GMainContext* context) : context_(context) {}
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;
    ~Outbox() {
        for (auto& item : items_) {
            release(item);
        }
        g_main_context_unref(context_);
    }

    // Queues an item. Answers settled on the GUI thread go out at once;
    // everything else waits for the next main-loop turn, where consecutive
    // channel messages share one IPC message.
    void push(Outgoing item, bool urgent) {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(item));
        }
        if (urgent && g_main_context_is_owner(context_)) {
            drain();
        } else {
            schedule();
        }
    }

    // GUI thread only, like everything below.
    void attach(WebKitWebView* view) { view_ = view; }
    void detach() {
        view_ = nullptr;
        document_ = 0;
    }
    std::uint64_t document() const { return document_; }
    void set_document(std::uint64_t document) { document_ = document; }

private:
    void schedule() {
        {
            std::lock_guard lock(mutex_);
            if (scheduled_) {
                return;
            }
            scheduled_ = true;
        }
        GSource* source = g_idle_source_new();
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        g_source_set_callback(
            source,
            [](gpointer data) -> gboolean {
                auto& self = *static_cast<std::shared_ptr<Outbox>*>(data);
                {
                    std::lock_guard lock(self->mutex_);
                    self->scheduled_ = false;
                }
                self->drain();
                return G_SOURCE_REMOVE;
            },
            new std::shared_ptr<Outbox>(shared_from_this()),
            [](gpointer data) { delete static_cast<std::shared_ptr<Outbox>*>(data); });
        g_source_attach(source, context_);
        g_source_unref(source);
    }

    void drain() {
        std::deque<Outgoing> items;
        {
            std::lock_guard lock(mutex_);
            items.swap(items_);
        }
        std::string batch;
        for (auto& item : items) {
            if (auto* channel = std::get_if<ChannelOut>(&item)) {
                if (view_ == nullptr || channel->document != document_) {
                    continue;
                }
                if (!batch.empty() && batch.size() + channel->pair.size() > kChannelBatchBytes) {
                    send_batch(batch);
                }
                batch += batch.empty() ? '[' : ',';
                batch += channel->pair;
            } else if (auto* reply = std::get_if<ReplyOut>(&item)) {
                send_batch(batch);
                send_reply(*reply);
            } else {
                release(item);
            }
        }
        send_batch(batch);
    }

    void send_batch(std::string& batch) {
        if (batch.empty()) {
            return;
        }
        batch += ']';
        GVariant* parameters = g_variant_new(wire::kChannelSignature, static_cast<guint64>(document_), batch.c_str());
        webkit_web_view_send_message_to_page(view_, webkit_user_message_new(wire::kChannelMessage, parameters), nullptr,
                                             nullptr, nullptr);
        batch.clear();
    }

    static void send_reply(ReplyOut& reply) {
        auto* bytes = new std::vector<std::uint8_t>(std::move(reply.bytes));
        GVariant* bytes_variant = g_variant_new_from_data(
            G_VARIANT_TYPE_BYTESTRING, bytes->empty() ? nullptr : bytes->data(), bytes->size(), TRUE,
            [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, bytes);
        GVariant* parameters =
            g_variant_new("(us@ay)", static_cast<guint32>(reply.kind), reply.text.c_str(), bytes_variant);
        webkit_user_message_send_reply(reply.message, webkit_user_message_new(wire::kReplyMessage, parameters));
        unref_message(std::exchange(reply.message, nullptr));
    }

    static void release(Outgoing& item) {
        if (auto* reply = std::get_if<ReplyOut>(&item)) {
            unref_message(std::exchange(reply->message, nullptr));
        } else if (auto* drop = std::get_if<ReleaseOut>(&item)) {
            unref_message(std::exchange(drop->message, nullptr));
        }
    }

    GMainContext* context_;
    std::mutex mutex_;
    std::deque<Outgoing> items_;
    bool scheduled_ = false;
    WebKitWebView* view_ = nullptr;
    std::uint64_t document_ = 0;
};

}  // namespace detail

// ---- CallReply ----------------------------------------------------------------

CallReply::CallReply(std::shared_ptr<detail::Outbox> outbox, WebKitUserMessage* message) noexcept
    : outbox_(std::move(outbox)), message_(message) {}

CallReply::CallReply(CallReply&& other) noexcept
    : outbox_(std::move(other.outbox_)), message_(std::exchange(other.message_, nullptr)) {}

CallReply& CallReply::operator=(CallReply&& other) noexcept {
    if (this != &other) {
        release();
        outbox_ = std::move(other.outbox_);
        message_ = std::exchange(other.message_, nullptr);
    }
    return *this;
}

CallReply::~CallReply() { release(); }

void CallReply::release() noexcept {
    if (message_ == nullptr) {
        return;
    }
    // Let go of the message on the GUI thread; WebKit then tells the web
    // process the message went unanswered, and the page's promise stays
    // pending.
    try {
        outbox_->push(detail::ReleaseOut{std::exchange(message_, nullptr)}, true);
    } catch (...) {
        // Out of memory while queueing: leaking one message is the lesser harm.
    }
    outbox_.reset();
}

void CallReply::resolve(const nlohmann::json& value) {
    if (message_ == nullptr) {
        return;
    }
    outbox_->push(detail::ReplyOut{std::exchange(message_, nullptr), wire::ReplyKind::Json, json_text(value), {}},
                  true);
    outbox_.reset();
}

void CallReply::resolve_bytes(std::vector<std::uint8_t> bytes) {
    if (message_ == nullptr) {
        return;
    }
    outbox_->push(
        detail::ReplyOut{std::exchange(message_, nullptr), wire::ReplyKind::Bytes, std::string(), std::move(bytes)},
        true);
    outbox_.reset();
}

void CallReply::reject(std::string_view text) {
    if (message_ == nullptr) {
        return;
    }
    outbox_->push(detail::ReplyOut{std::exchange(message_, nullptr), wire::ReplyKind::Error, valid_utf8(text), {}},
                  true);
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
    std::string pair = "[" + std::to_string(channel_id) + "," + json_text(message) + "]";
    outbox_->push(detail::ChannelOut{document_id, std::move(pair)}, false);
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
    gboolean main_frame = FALSE;
    const char* frame_uri = nullptr;
    const char* key = nullptr;
    const char* command = nullptr;
    const char* args = nullptr;
    gboolean has_body = FALSE;
    GVariant* body_variant = nullptr;
    g_variant_get(parameters, "(tb&s&s&s&sb@ay)", &document, &main_frame, &frame_uri, &key, &command, &args, &has_body,
                  &body_variant);
    g_autoptr(GVariant) body = body_variant;

    // Everything the page sent is outside input: whatever it holds, this
    // boundary answers or drops it and never lets an exception out into
    // WebKit's signal emission.
    try {
        IncomingCall call;
        call.invoke_key = key;
        call.command = command;
        call.frame_url = frame_uri;
        call.main_frame = main_frame != FALSE;
        call.document_id = document;
        if (has_body) {
            gsize size = 0;
            const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(body, &size, 1));
            call.body.emplace(data, data + size);
        }
        auto parsed = parse_call_args(args);
        if (parsed.ok()) {
            call.args = std::move(parsed).value();
        } else {
            call.args_error = std::move(parsed).error();
        }
        CallReply reply(outbox_, WEBKIT_USER_MESSAGE(g_object_ref(message)));
        if (on_call_) {
            on_call_(std::move(call), std::move(reply));
        }
    } catch (const std::exception&) {
        // Out of memory for this call's arguments: the call is dropped.
    }
}

void BridgeTransport::configure_context(WebKitWebContext* context, const std::string& extension_dir) {
    webkit_web_context_set_web_extensions_directory(context, extension_dir.c_str());
    static const char* const kConfiguredKey = "telvar-bridge-configured";
    if (g_object_get_data(G_OBJECT(context), kConfiguredKey) != nullptr) {
        return;
    }
    g_object_set_data(G_OBJECT(context), kConfiguredKey, GINT_TO_POINTER(1));
    g_signal_connect(context, "initialize-web-extensions", G_CALLBACK(+[](WebKitWebContext* ctx, gpointer) {
                         // A serial per web process keeps document ids of
                         // different processes apart.
                         static std::atomic<std::uint32_t> serial{0};
                         const std::uint32_t mine = ++serial;
                         webkit_web_context_set_web_extensions_initialization_user_data(
                             ctx, g_variant_new(wire::kInitSignature, static_cast<guint64>(mine)));
                     }),
                     nullptr);
}

bool BridgeTransport::configure_context(WebKitWebContext* context) {
    const std::string dir = find_web_extension_dir();
    if (dir.empty()) {
        return false;
    }
    configure_context(context, dir);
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
                return fs::weakly_canonical(candidate, error).string();
            }
        }
    }
    if (const char* env = std::getenv("TELVAR_WEBEXT_DIR"); env != nullptr && *env != '\0') {
        return env;
    }
    return {};
}

}  // namespace telvar::shell
