// The web-process half of the page bridge.
//
// In every frame, before any of the document's scripts run, it defines
// window.__telvar_ipc__ with post(key, command, args, body) -> Promise and a
// write-once onmessage receiver. Each post becomes one WebKitUserMessage to
// the UI process carrying the calling frame's own document address at that
// moment, whether the frame is the main frame, and the id of the main-frame
// document; the UI answers with a reply message or not at all.
//
// The address is read here, synchronously inside the call, because the UI
// process only knows the web view's current address, which names the top
// document even for calls from iframes and may already name the next
// document when a page calls and navigates at once.

#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "shell/webext/protocol.hpp"

namespace {

namespace wire = telvar::shell::wire;

constexpr const char* kPageStateKey = "telvar-page-state";

std::uint32_t g_process_serial = 0;
std::uint32_t g_document_counter = 0;

// Runs in each frame's context before the page's own scripts, so the
// built-ins it captures are still the real ones.
// Runs in each frame's context before the page's own scripts, so the
// built-ins it captures are still the real ones.
//
// The calling document's address is read from that document itself, through
// the captured getter of Document.prototype.URL: the frame's address names
// the next document as soon as a navigation starts, while the old document
// can still run script (its pagehide handlers, say).
constexpr const char* kBootstrap = R"JS((function (nativePost, nativeListen) {
  'use strict';
  const PromiseCtor = Promise;
  const apply = Reflect.apply;
  const defineProperty = Object.defineProperty;
  const urlDescriptor = Object.getOwnPropertyDescriptor(Document.prototype, 'URL');
  const urlOf = urlDescriptor && urlDescriptor.get;
  const doc = globalThis.document;
  const toWellFormed = String.prototype.toWellFormed;
  // Lone surrogates become U+FFFD, as in any UTF-8 text.
  const text = function (value) {
    if (typeof value !== 'string') return undefined;
    return typeof toWellFormed === 'function' ? apply(toWellFormed, value, []) : value;
  };
  let listening = false;
  const ipc = Object.create(null);
  defineProperty(ipc, 'post', {
    value: function post(key, command, args, body) {
      const url = urlOf ? text(apply(urlOf, doc, [])) : undefined;
      const k = text(key);
      const c = text(command);
      const a = text(args);
      return new PromiseCtor(function (resolve, reject) {
        nativePost(url, k, c, a, body, resolve, reject);
      });
    }
  });
  defineProperty(ipc, 'onmessage', {
    get: function () { return null; },
    set: function (receiver) {
      if (!listening && typeof receiver === 'function') {
        listening = true;
        nativeListen(receiver);
      }
    }
  });
  Object.freeze(ipc);
  defineProperty(globalThis, '__telvar_ipc__', { value: ipc });
}))JS";

struct PageState {
    std::uint64_t main_document = 0;
    JSCValue* receiver = nullptr;  // the main document's onmessage function

    PageState() = default;
    PageState(const PageState&) = delete;
    PageState& operator=(const PageState&) = delete;
    ~PageState() { clear_receiver(); }

    void clear_receiver() {
        if (receiver != nullptr) {
            g_object_unref(receiver);
            receiver = nullptr;
        }
    }
};

PageState* page_state(WebKitWebPage* page) {
    auto* state = static_cast<PageState*>(g_object_get_data(G_OBJECT(page), kPageStateKey));
    if (state == nullptr) {
        state = new PageState();
        g_object_set_data_full(G_OBJECT(page), kPageStateKey, state,
                               [](gpointer p) { delete static_cast<PageState*>(p); });
    }
    return state;
}

// What one frame's post function knows about where it was defined.
struct CallSite {
    GWeakRef page;
    WebKitFrame* frame;  // strong: its address stands in when the document's cannot be read
    std::uint64_t document;
    bool main_frame;

    CallSite(WebKitWebPage* p, WebKitFrame* f, std::uint64_t doc, bool main)
        : frame(WEBKIT_FRAME(g_object_ref(f))), document(doc), main_frame(main) {
        g_weak_ref_init(&page, p);
    }
    CallSite(const CallSite&) = delete;
    CallSite& operator=(const CallSite&) = delete;
    ~CallSite() {
        g_weak_ref_clear(&page);
        g_object_unref(frame);
    }
};

struct ListenSite {
    GWeakRef page;
    std::uint64_t document;

    ListenSite(WebKitWebPage* p, std::uint64_t doc) : document(doc) { g_weak_ref_init(&page, p); }
    ListenSite(const ListenSite&) = delete;
    ListenSite& operator=(const ListenSite&) = delete;
    ~ListenSite() { g_weak_ref_clear(&page); }
};

// The page's resolve and reject functions, kept until the UI answers.
struct PendingCall {
    JSCValue* resolve;
    JSCValue* reject;

    PendingCall(JSCValue* res, JSCValue* rej)
        : resolve(JSC_VALUE(g_object_ref(res))), reject(JSC_VALUE(g_object_ref(rej))) {}
    PendingCall(const PendingCall&) = delete;
    PendingCall& operator=(const PendingCall&) = delete;
    ~PendingCall() {
        g_object_unref(resolve);
        g_object_unref(reject);
    }
};

struct ObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, ObjectUnref>;

// UTF-8 text that GVariant accepts.
std::string js_string_from(const char* text) {
    if (g_utf8_validate(text, -1, nullptr)) {
        return text;
    }
    g_autofree char* valid = g_utf8_make_valid(text, -1);
    return valid;
}

// A JS string as UTF-8 text; anything else (and a string that cannot be
// converted) becomes the empty text, so a hostile page's toString never
// runs here.
std::string js_string(JSCValue* value) {
    if (value == nullptr || !jsc_value_is_string(value)) {
        return {};
    }
    g_autofree char* text = jsc_value_to_string(value);
    return text != nullptr ? js_string_from(text) : std::string();
}

void call_and_forget(JSCValue* function, JSCValue* argument) {
    JSCContext* context = jsc_value_get_context(function);
    GObjectPtr<JSCValue> result(jsc_value_function_call(function, JSC_TYPE_VALUE, argument, G_TYPE_NONE));
    jsc_context_clear_exception(context);
}

void settle(PendingCall& pending, WebKitUserMessage* reply) {
    GVariant* parameters = webkit_user_message_get_parameters(reply);
    if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(wire::kReplySignature))) {
        return;
    }
    guint32 kind = 0;
    const char* text = nullptr;
    GVariant* bytes_variant = nullptr;
    g_variant_get(parameters, "(u&s@ay)", &kind, &text, &bytes_variant);
    g_autoptr(GVariant) bytes = bytes_variant;
    JSCContext* context = jsc_value_get_context(pending.resolve);

    switch (static_cast<wire::ReplyKind>(kind)) {
        case wire::ReplyKind::Json: {
            GObjectPtr<JSCValue> value(jsc_value_new_from_json(context, text));
            jsc_context_clear_exception(context);
            if (value) {
                call_and_forget(pending.resolve, value.get());
            } else {
                GObjectPtr<JSCValue> message(jsc_value_new_string(context, "the answer is not valid JSON"));
                call_and_forget(pending.reject, message.get());
            }
            return;
        }
        case wire::ReplyKind::Bytes: {
            gsize size = 0;
            const void* data = g_variant_get_fixed_array(bytes, &size, 1);
            GObjectPtr<JSCValue> array(jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, size));
            if (size > 0) {
                void* target = jsc_value_typed_array_get_data(array.get(), nullptr);
                memcpy(target, data, size);
            }
            call_and_forget(pending.resolve, array.get());
            return;
        }
        case wire::ReplyKind::Error: {
            GObjectPtr<JSCValue> message(jsc_value_new_string(context, text));
            call_and_forget(pending.reject, message.get());
            return;
        }
    }
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingCall> pending(static_cast<PendingCall*>(data));
    GError* error = nullptr;
    GObjectPtr<WebKitUserMessage> reply(
        webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error));
    if (!reply) {
        // Unanswered (a dropped call), or the view went away: the page's
        // promise stays pending, as it must for a dropped call.
        g_clear_error(&error);
        return;
    }
    settle(*pending, reply.get());
}

void native_post(JSCValue* url, JSCValue* key, JSCValue* command, JSCValue* args, JSCValue* body, JSCValue* resolve,
                 JSCValue* reject, gpointer data) {
    auto* site = static_cast<CallSite*>(data);
    GObjectPtr<WebKitWebPage> page(static_cast<WebKitWebPage*>(g_weak_ref_get(&site->page)));
    if (!page || resolve == nullptr || reject == nullptr) {
        return;
    }
    // A function kept from a main-frame document that has been replaced: that
    // document is gone, and its call must not be taken for the new one's.
    if (site->main_frame && page_state(page.get())->main_document != site->document) {
        return;
    }

    std::string frame_uri = js_string(url);
    if (url == nullptr || !jsc_value_is_string(url)) {
        const char* uri = webkit_frame_get_uri(site->frame);
        frame_uri = js_string_from(uri != nullptr ? uri : "");
    }

    const void* body_data = nullptr;
    gsize body_size = 0;
    gboolean has_body = FALSE;
    if (body != nullptr && jsc_value_is_typed_array(body)) {
        body_data = jsc_value_typed_array_get_data(body, nullptr);
        body_size = jsc_value_typed_array_get_size(body);
        has_body = TRUE;
    } else if (body != nullptr && jsc_value_is_array_buffer(body)) {
        body_data = jsc_value_array_buffer_get_data(body, &body_size);
        has_body = TRUE;
    }
    static const guint8 kNoBytes = 0;
    if (body_data == nullptr) {
        body_data = &kNoBytes;
        body_size = 0;
    }

    GVariant* parameters =
        g_variant_new("(tbssssb@ay)", static_cast<guint64>(site->document), site->main_frame ? TRUE : FALSE,
                      frame_uri.c_str(), js_string(key).c_str(), js_string(command).c_str(), js_string(args).c_str(),
                      has_body, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, body_data, body_size, 1));
    WebKitUserMessage* message = webkit_user_message_new(wire::kCallMessage, parameters);
    webkit_web_page_send_message_to_view(page.get(), message, nullptr, on_reply, new PendingCall(resolve, reject));
}

void native_listen(JSCValue* receiver, gpointer data) {
    auto* site = static_cast<ListenSite*>(data);
    GObjectPtr<WebKitWebPage> page(static_cast<WebKitWebPage*>(g_weak_ref_get(&site->page)));
    if (!page || receiver == nullptr || !jsc_value_is_function(receiver)) {
        return;
    }
    PageState* state = page_state(page.get());
    if (state->main_document != site->document || state->receiver != nullptr) {
        return;
    }
    state->receiver = JSC_VALUE(g_object_ref(receiver));
}

gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    if (g_strcmp0(webkit_user_message_get_name(message), wire::kChannelMessage) != 0) {
        return FALSE;
    }
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(wire::kChannelSignature))) {
        return TRUE;
    }
    guint64 document = 0;
    const char* batch_text = nullptr;
    g_variant_get(parameters, "(t&s)", &document, &batch_text);
    PageState* state = page_state(page);
    // Messages for a document that has gone are dropped.
    if (state->receiver == nullptr || state->main_document != document) {
        return TRUE;
    }
    // Keep the receiver alive even if the page navigates from inside it.
    GObjectPtr<JSCValue> receiver(JSC_VALUE(g_object_ref(state->receiver)));
    JSCContext* context = jsc_value_get_context(receiver.get());
    GObjectPtr<JSCValue> batch(jsc_value_new_from_json(context, batch_text));
    jsc_context_clear_exception(context);
    if (batch) {
        call_and_forget(receiver.get(), batch.get());
    }
    return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    page_state(page);
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    PageState* state = page_state(page);
    const bool main_frame = webkit_frame_is_main_frame(frame);
    if (main_frame) {
        state->main_document = wire::document_id(g_process_serial, ++g_document_counter);
        state->clear_receiver();
        webkit_web_page_send_message_to_view(
            page,
            webkit_user_message_new(wire::kDocumentMessage, g_variant_new(wire::kDocumentSignature,
                                                                          static_cast<guint64>(state->main_document))),
            nullptr, nullptr, nullptr);
    }

    GObjectPtr<JSCContext> context(webkit_frame_get_js_context_for_script_world(frame, world));
    GObjectPtr<JSCValue> post(jsc_value_new_function(
        context.get(), "post", G_CALLBACK(native_post), new CallSite(page, frame, state->main_document, main_frame),
        [](gpointer p) { delete static_cast<CallSite*>(p); }, G_TYPE_NONE, 7, JSC_TYPE_VALUE, JSC_TYPE_VALUE,
        JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE));
    GObjectPtr<JSCValue> listen(jsc_value_new_function(
        context.get(), "listen", G_CALLBACK(native_listen), new ListenSite(page, state->main_document),
        [](gpointer p) { delete static_cast<ListenSite*>(p); }, G_TYPE_NONE, 1, JSC_TYPE_VALUE));
    GObjectPtr<JSCValue> bootstrap(jsc_context_evaluate(context.get(), kBootstrap, -1));
    if (bootstrap && jsc_value_is_function(bootstrap.get())) {
        GObjectPtr<JSCValue> result(jsc_value_function_call(bootstrap.get(), JSC_TYPE_VALUE, post.get(), JSC_TYPE_VALUE,
                                                            listen.get(), G_TYPE_NONE));
    }
    jsc_context_clear_exception(context.get());
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* user_data) {
    auto* data = const_cast<GVariant*>(user_data);
    if (data != nullptr && g_variant_is_of_type(data, G_VARIANT_TYPE(wire::kInitSignature))) {
        guint64 serial = 0;
        g_variant_get(data, wire::kInitSignature, &serial);
        g_process_serial = static_cast<std::uint32_t>(serial);
    }
    if (g_process_serial == 0) {
        // No serial from the UI process: a random one keeps ids of different
        // processes apart all the same.
        g_process_serial = g_random_int() | 0x80000000u;
    }
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                     nullptr);
}
