// The web-process half of the page bridge.
//
// In every frame, before any of the document's scripts run, it defines
// window.__telvar_ipc__ with post(key, command, args, body) -> Promise and a
// write-once onmessage receiver for channel messages. Each post becomes one
// WebKitUserMessage to the UI process carrying the calling document's own
// address at that moment, whether the frame is the main frame, and the id of
// the main-frame document. Answers come back as messages of their own
// (protocol.hpp), or never, for a dropped call.
//
// Calls from sub-frames and calls with a wrong key are dropped here, before
// their argument text or body is read: only a small notice of each reaches
// the UI process, for its report. So that this costs no native call, the
// post function of a main frame holds this run's key (which the main frame's
// bridge script holds anyway); sub-frames never get it. The UI process still
// runs the whole gate on what does reach it.
//
// The address is read in the calling document, synchronously inside the
// call: the UI process only knows the web view's current address, which
// names the top document even for calls from iframes and may already name
// the next document when a page calls and navigates at once.

#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "shell/webext/protocol.hpp"

namespace {

namespace wire = telvar::shell::wire;

constexpr const char* kPageStateKey = "telvar-page-state";

std::uint32_t g_process_serial = 0;
std::uint32_t g_document_counter = 0;
// This run's invoke key, from the UI process; empty when it gave none.
std::string g_invoke_key;

// Runs in each frame's context before the page's own scripts, so the
// built-ins it captures are still the real ones.
//
// The calling document's address comes from that document itself, through
// the captured getter of Document.prototype.URL: the frame's address names
// the next document as soon as a navigation starts, while the old document
// can still run script (its pagehide handlers, say).
//
// Answers and channel messages reach the page from native calls, and code
// run that way gets no microtask checkpoint of its own: promise reactions
// would wait for whatever task of the page's event loop comes next. So each
// delivery ends with an event dispatched on a private EventTarget; its
// listener is invoked the way the engine invokes every event listener, and
// leaving it performs the checkpoint, right there.
constexpr const char* kBootstrap = R"JS((function (nativePost, nativeDrop, nativeAttach, limits, mainFrame, runKey) {
  'use strict';
  const self = globalThis;
  const PromiseCtor = Promise;
  const promiseReject = Promise.reject;
  const apply = Reflect.apply;
  const defineProperty = Object.defineProperty;
  const descriptor = Object.getOwnPropertyDescriptor(Document.prototype, 'URL');
  const urlOf = descriptor && descriptor.get;
  const addListener = EventTarget.prototype.addEventListener;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const EventTargetCtor = EventTarget;
  const EventCtor = Event;
  const parse = JSON.parse;
  const MapCtor = Map;
  const mapGet = Map.prototype.get;
  const mapSet = Map.prototype.set;
  const mapDelete = Map.prototype.delete;
  const consoleError = console.error;
  const logTo = console;
  const doc = self.document;
  const toWellFormed = String.prototype.toWellFormed;
  const slice = String.prototype.slice;
  const maxKey = limits[0];
  const maxArgs = limits[1];
  const maxName = limits[2];
  const maxWaiting = limits[3];
  const tooMany = limits[4];

  // Whether a call carries this run's key (known to main frames only). A
  // plain comparison: whatever can call this function can call the page
  // API of the same document, which holds the key already, so the time a
  // comparison takes tells it nothing it could use. (The gate compares in
  // constant time all the same.)
  const hasRunKey = function (key) {
    if (typeof runKey !== 'string') return true;  // not known here: the UI process decides
    return key === runKey;
  };

  // Lone surrogates become U+FFFD, as in any UTF-8 text.
  const text = function (value) {
    if (typeof value !== 'string') return undefined;
    return typeof toWellFormed === 'function' ? apply(toWellFormed, value, []) : value;
  };

  const pending = new MapCtor();  // call id -> {resolve, reject}
  let waiting = 0;
  let nextCall = 1;
  let receiver = null;

  // One entry: [kind, id, value] (kinds as in protocol.hpp; 1 is a raw answer).
  const run = function (kind, id, value) {
    if (kind === 4) {
      if (receiver !== null) receiver(id, value);
      return;
    }
    if (kind === 5) {
      if (receiver === null) return;
      const to = value.to;
      for (let i = 0; i < to.length; i++) {
        try {
          receiver(to[i][0], {event: value.event, id: to[i][1], payload: value.payload});
        } catch (error) {
          apply(consoleError, logTo, [error]);
        }
      }
      return;
    }
    const call = apply(mapGet, pending, [id]);
    if (call === undefined) return;
    apply(mapDelete, pending, [id]);
    waiting--;
    if (kind === 0 || kind === 1) call.resolve(value);
    else if (kind === 2) call.reject(value);
  };

  const checkpoint = new EventTargetCtor();
  apply(addListener, checkpoint, ['checkpoint', function () {}]);

  const deliver = function (batchText, rawId, raw) {
    if (typeof batchText === 'string') {
      const batch = parse(batchText);
      for (let i = 0; i < batch.length; i++) {
        const entry = batch[i];
        try {
          run(entry[0], entry[1], entry[2]);
        } catch (error) {
          apply(consoleError, logTo, [error]);
        }
      }
    } else {
      run(1, rawId, raw);
    }
    apply(dispatch, checkpoint, [new EventCtor('checkpoint')]);
  };

  const ipc = Object.create(null);
  defineProperty(ipc, 'post', {
    value: function post(key, command, args, body) {
      // Whether the call is dropped or refused is settled first, from the
      // frame and the key alone: nothing large the page sent is read or
      // copied for a call that goes nowhere. A dropped call is reported by
      // its command's first characters and never answered.
      if (!mainFrame || !hasRunKey(key)) {
        const c = typeof command === 'string' && command.length > maxName ? apply(slice, command, [0, maxName])
                                                                            : command;
        nativeDrop(text(c));
        return new PromiseCtor(function () {});
      }
      if (waiting >= maxWaiting) return apply(promiseReject, PromiseCtor, [tooMany]);
      const k = typeof key === 'string' && key.length <= maxKey ? text(key) : undefined;
      const url = urlOf ? text(apply(urlOf, doc, [])) : undefined;
      const name = text(command);
      // null: a text over the limit, which does not travel.
      const a = typeof args === 'string' && args.length > maxArgs ? null : text(args);
      return new PromiseCtor(function (resolve, reject) {
        const id = nextCall++;
        apply(mapSet, pending, [id, {resolve: resolve, reject: reject}]);
        waiting++;
        nativePost(url, k, name, a, body, id);
      });
    }
  });
  defineProperty(ipc, 'onmessage', {
    get: function () { return null; },
    set: function (fn) {
      if (receiver === null && typeof fn === 'function') receiver = fn;
    }
  });
  Object.freeze(ipc);
  defineProperty(self, '__telvar_ipc__', { value: ipc });
  nativeAttach(deliver);
}))JS";

struct ObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct PageState {
    std::uint64_t main_document = 0;
    GObjectPtr<JSCValue> deliver;  // the main document's inbox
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

// The main document's inbox, if `document` is still the page's main
// document; answers and messages for a document that has gone are dropped.
JSCValue* inbox(WebKitWebPage* page, std::uint64_t document) {
    PageState* state = page_state(page);
    return state->main_document == document ? state->deliver.get() : nullptr;
}

void call_inbox(JSCValue* inbox_function, guint n, JSCValue** arguments) {
    // Held for the call: the page may navigate from inside it.
    GObjectPtr<JSCValue> function(JSC_VALUE(g_object_ref(inbox_function)));
    GObjectPtr<JSCValue> result(jsc_value_function_callv(function.get(), n, arguments));
    jsc_context_clear_exception(jsc_value_get_context(function.get()));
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

struct AttachSite {
    GWeakRef page;
    std::uint64_t document;
    bool main_frame;

    AttachSite(WebKitWebPage* p, std::uint64_t doc, bool main) : document(doc), main_frame(main) {
        g_weak_ref_init(&page, p);
    }
    AttachSite(const AttachSite&) = delete;
    AttachSite& operator=(const AttachSite&) = delete;
    ~AttachSite() { g_weak_ref_clear(&page); }
};

// A JS string as a byte string of its UTF-8 text, NUL characters and all;
// anything else becomes the empty text, so a hostile page's toString never
// runs here.
GVariant* js_bytes(JSCValue* value) {
    if (value != nullptr && jsc_value_is_string(value)) {
        if (GBytes* bytes = jsc_value_to_string_as_bytes(value)) {
            GVariant* variant = g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE);
            g_bytes_unref(bytes);
            return variant;
        }
    }
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1);
}

GVariant* text_bytes(std::string_view text) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, text.data(), text.size(), 1);
}

JSCValue* argument(GPtrArray* arguments, guint index) {
    return index < arguments->len ? static_cast<JSCValue*>(g_ptr_array_index(arguments, index)) : nullptr;
}

void send_call(WebKitWebPage* page, GVariant* parameters) {
    webkit_web_page_send_message_to_view(page, webkit_user_message_new(wire::kCallMessage, parameters), nullptr,
                                         nullptr, nullptr);
}

// drop(command cut short): the notice of a call the post function dropped,
// for the UI process's report; it carries no key, address or argument text.
void native_drop(GPtrArray* arguments, gpointer data) {
    auto* site = static_cast<CallSite*>(data);
    GObjectPtr<WebKitWebPage> page(static_cast<WebKitWebPage*>(g_weak_ref_get(&site->page)));
    if (!page || (site->main_frame && page_state(page.get())->main_document != site->document)) {
        return;
    }
    send_call(page.get(),
              g_variant_new("(tdb@ay@ay@ay@ayy@ay)", static_cast<guint64>(site->document), 0.0,
                            site->main_frame ? TRUE : FALSE, text_bytes({}), text_bytes({}),
                            js_bytes(argument(arguments, 0)), text_bytes({}), guchar{0}, text_bytes({})));
}

// post(url, key, command, args, body, id); args null: a text over the
// limit. Variadic: GLib marshals a function of fixed arity through libffi,
// which costs tens of microseconds a call.
void native_post(GPtrArray* arguments, gpointer data) {
    auto* site = static_cast<CallSite*>(data);
    JSCValue* url = argument(arguments, 0);
    JSCValue* body = argument(arguments, 4);
    JSCValue* id = argument(arguments, 5);
    JSCValue* args = argument(arguments, 3);
    GObjectPtr<WebKitWebPage> page(static_cast<WebKitWebPage*>(g_weak_ref_get(&site->page)));
    if (!page || id == nullptr || !jsc_value_is_number(id)) {
        return;
    }
    if (site->main_frame && page_state(page.get())->main_document != site->document) {
        return;
    }

    GVariant* url_bytes = nullptr;
    if (url != nullptr && jsc_value_is_string(url)) {
        url_bytes = js_bytes(url);
    } else {
        const char* uri = webkit_frame_get_uri(site->frame);
        url_bytes = text_bytes(uri != nullptr ? uri : "");
    }

    guchar flags = 0;
    const void* body_data = nullptr;
    gsize body_size = 0;
    if (body != nullptr && jsc_value_is_typed_array(body)) {
        body_data = jsc_value_typed_array_get_data(body, nullptr);
        body_size = jsc_value_typed_array_get_size(body);
        flags |= wire::kHasBody;
    } else if (body != nullptr && jsc_value_is_array_buffer(body)) {
        body_data = jsc_value_array_buffer_get_data(body, &body_size);
        flags |= wire::kHasBody;
    }
    if (body_size > wire::kMaxBodyBytes) {
        flags |= wire::kBodyTooLarge;
        body_size = 0;
    }
    if (body_data == nullptr || body_size == 0) {
        body_data = nullptr;
        body_size = 0;
    }
    if (args != nullptr && jsc_value_is_null(args)) {
        flags |= wire::kArgsTooLarge;
    }

    send_call(page.get(), g_variant_new("(tdb@ay@ay@ay@ayy@ay)", static_cast<guint64>(site->document),
                                        jsc_value_to_double(id), site->main_frame ? TRUE : FALSE, url_bytes,
                                        js_bytes(argument(arguments, 1)), js_bytes(argument(arguments, 2)),
                                        js_bytes(args), flags,
                                        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, body_data, body_size, 1)));
}

void native_attach(JSCValue* function, gpointer data) {
    auto* site = static_cast<AttachSite*>(data);
    GObjectPtr<WebKitWebPage> page(static_cast<WebKitWebPage*>(g_weak_ref_get(&site->page)));
    // Only main-frame documents are answered, so only they have an inbox.
    if (!page || !site->main_frame || function == nullptr || !jsc_value_is_function(function)) {
        return;
    }
    PageState* state = page_state(page.get());
    if (state->main_document == site->document && !state->deliver) {
        state->deliver.reset(JSC_VALUE(g_object_ref(function)));
    }
}

void deliver_batch(WebKitWebPage* page, GVariant* parameters) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE(wire::kDeliverSignature))) {
        return;
    }
    guint64 document = 0;
    const char* batch = nullptr;
    g_variant_get(parameters, "(t&s)", &document, &batch);
    JSCValue* function = inbox(page, document);
    if (function == nullptr) {
        return;
    }
    GObjectPtr<JSCValue> text(jsc_value_new_string(jsc_value_get_context(function), batch));
    JSCValue* arguments[] = {text.get()};
    call_inbox(function, 1, arguments);
}

void deliver_bytes(WebKitWebPage* page, GVariant* parameters) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE(wire::kBytesSignature))) {
        return;
    }
    guint64 document = 0;
    double id = 0;
    GVariant* bytes_variant = nullptr;
    g_variant_get(parameters, "(td@ay)", &document, &id, &bytes_variant);
    g_autoptr(GVariant) bytes = bytes_variant;
    JSCValue* function = inbox(page, document);
    if (function == nullptr) {
        return;
    }
    JSCContext* context = jsc_value_get_context(function);
    gsize size = 0;
    const void* data = g_variant_get_fixed_array(bytes, &size, 1);
    GObjectPtr<JSCValue> array(jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, size));
    if (size > 0) {
        memcpy(jsc_value_typed_array_get_data(array.get(), nullptr), data, size);
    }
    GObjectPtr<JSCValue> no_batch(jsc_value_new_undefined(context));
    GObjectPtr<JSCValue> call_id(jsc_value_new_number(context, id));
    JSCValue* arguments[] = {no_batch.get(), call_id.get(), array.get()};
    call_inbox(function, 3, arguments);
}

gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    const char* name = webkit_user_message_get_name(message);
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (g_strcmp0(name, wire::kDeliverMessage) == 0) {
        if (parameters != nullptr) deliver_batch(page, parameters);
        return TRUE;
    }
    if (g_strcmp0(name, wire::kBytesMessage) == 0) {
        if (parameters != nullptr) deliver_bytes(page, parameters);
        return TRUE;
    }
    return FALSE;
}

// Sub-frames never ask for the camera, the microphone or the screen: the
// permission request that reaches the UI process names no frame, so the
// capture calls are taken from every sub-frame before its scripts run. A
// same-origin sub-frame can still reach its parent's functions, but then it
// acts as the service's own page, which it is by origin.
constexpr const char* kFrameCaptureGuard = R"JS((function () {
  'use strict';
  const refuse = function () {
    return Promise.reject(new DOMException('Media capture is not allowed in frames', 'NotAllowedError'));
  };
  const lock = function (proto, names, value) {
    if (!proto) return;
    for (const name of names)
      if (name in proto) Object.defineProperty(proto, name, { value: value, writable: false, configurable: false });
  };
  lock(self.MediaDevices && self.MediaDevices.prototype, ['getUserMedia', 'getDisplayMedia'], refuse);
  lock(self.Navigator && self.Navigator.prototype, ['getUserMedia', 'webkitGetUserMedia'], function () {
    throw new DOMException('Media capture is not allowed in frames', 'NotAllowedError');
  });
})();)JS";

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    page_state(page);
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    PageState* state = page_state(page);
    const bool main_frame = webkit_frame_is_main_frame(frame);
    if (main_frame) {
        state->main_document = wire::document_id(g_process_serial, ++g_document_counter);
        state->deliver.reset();
        webkit_web_page_send_message_to_view(
            page,
            webkit_user_message_new(wire::kDocumentMessage, g_variant_new(wire::kDocumentSignature,
                                                                          static_cast<guint64>(state->main_document))),
            nullptr, nullptr, nullptr);
    }

    GObjectPtr<JSCContext> context(webkit_frame_get_js_context_for_script_world(frame, world));
    if (!main_frame) {
        GObjectPtr<JSCValue> guarded(jsc_context_evaluate(context.get(), kFrameCaptureGuard, -1));
        jsc_context_clear_exception(context.get());
    }
    GObjectPtr<JSCValue> post(jsc_value_new_function_variadic(
        context.get(), "post", G_CALLBACK(native_post), new CallSite(page, frame, state->main_document, main_frame),
        [](gpointer p) { delete static_cast<CallSite*>(p); }, G_TYPE_NONE));
    GObjectPtr<JSCValue> drop(jsc_value_new_function_variadic(
        context.get(), "drop", G_CALLBACK(native_drop), new CallSite(page, frame, state->main_document, main_frame),
        [](gpointer p) { delete static_cast<CallSite*>(p); }, G_TYPE_NONE));
    GObjectPtr<JSCValue> attach(jsc_value_new_function(
        context.get(), "attach", G_CALLBACK(native_attach), new AttachSite(page, state->main_document, main_frame),
        [](gpointer p) { delete static_cast<AttachSite*>(p); }, G_TYPE_NONE, 1, JSC_TYPE_VALUE));
    GObjectPtr<JSCValue> bootstrap(jsc_context_evaluate(context.get(), kBootstrap, -1));
    if (bootstrap && jsc_value_is_function(bootstrap.get())) {
        GObjectPtr<JSCValue> limits(jsc_value_new_array(
            context.get(), G_TYPE_DOUBLE, static_cast<double>(wire::kMaxKeyChars), G_TYPE_DOUBLE,
            static_cast<double>(wire::kMaxArgsBytes), G_TYPE_DOUBLE, static_cast<double>(wire::kMaxDroppedCommandChars),
            G_TYPE_DOUBLE, static_cast<double>(wire::kMaxWaitingCalls), G_TYPE_STRING, wire::kTooManyCallsText,
            G_TYPE_NONE));
        GObjectPtr<JSCValue> is_main(jsc_value_new_boolean(context.get(), main_frame));
        // The key goes to main frames only, which hold it in the bridge
        // script already; sub-frames never see it.
        GObjectPtr<JSCValue> key(main_frame && !g_invoke_key.empty()
                                     ? jsc_value_new_string(context.get(), g_invoke_key.c_str())
                                     : jsc_value_new_undefined(context.get()));
        JSCValue* arguments[] = {post.get(), drop.get(), attach.get(), limits.get(), is_main.get(), key.get()};
        GObjectPtr<JSCValue> result(jsc_value_function_callv(bootstrap.get(), 6, arguments));
    }
    jsc_context_clear_exception(context.get());
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* user_data) {
    auto* data = const_cast<GVariant*>(user_data);
    if (data != nullptr && g_variant_is_of_type(data, G_VARIANT_TYPE(wire::kInitSignature))) {
        guint64 serial = 0;
        const char* key = nullptr;
        g_variant_get(data, "(t&s)", &serial, &key);
        g_process_serial = static_cast<std::uint32_t>(serial);
        g_invoke_key = key != nullptr ? key : "";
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
