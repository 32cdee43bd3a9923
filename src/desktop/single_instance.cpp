#include "desktop/single_instance.hpp"

#include <gio/gio.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/result.hpp"

namespace telvar::desktop {
namespace {

constexpr const char* kBusService = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr const char* kBusInterface = "org.freedesktop.DBus";

// RequestName flag and replies (D-Bus Specification, "Message Bus Messages").
constexpr guint32 kNameFlagDoNotQueue = 4;
constexpr guint32 kNameReplyPrimaryOwner = 1;
constexpr guint32 kNameReplyExists = 3;

constexpr const char* kIntrospectionXml =
    "<node>"
    "  <interface name='org.SingleInstance.DBus'>"
    "    <method name='ExecuteCallback'>"
    "      <arg name='argv' type='as' direction='in'/>"
    "      <arg name='cwd' type='s' direction='in'/>"
    "    </method>"
    "  </interface>"
    "  <interface name='org.freedesktop.Application'>"
    "    <method name='Activate'>"
    "      <arg name='platform_data' type='a{sv}' direction='in'/>"
    "    </method>"
    "    <method name='Open'>"
    "      <arg name='uris' type='as' direction='in'/>"
    "      <arg name='platform_data' type='a{sv}' direction='in'/>"
    "    </method>"
    "    <method name='ActivateAction'>"
    "      <arg name='action_name' type='s' direction='in'/>"
    "      <arg name='parameter' type='av' direction='in'/>"
    "      <arg name='platform_data' type='a{sv}' direction='in'/>"
    "    </method>"
    "  </interface>"
    "</node>";

// Platform-data keys of org.freedesktop.Application, as GLib's GApplication
// sends them.
constexpr const char* kActivationTokenKey = "activation-token";
constexpr const char* kStartupIdKey = "desktop-startup-id";

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, ObjectUnref>;

struct ContextUnref {
    void operator()(GMainContext* c) const { g_main_context_unref(c); }
};
using ContextPtr = std::unique_ptr<GMainContext, ContextUnref>;

struct LoopUnref {
    void operator()(GMainLoop* l) const { g_main_loop_unref(l); }
};
using LoopPtr = std::unique_ptr<GMainLoop, LoopUnref>;

struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

GDBusInterfaceInfo* interface_info(std::string_view name) {
    // Parsed once; the node info lives for the whole process.
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospectionXml, nullptr);
    return g_dbus_node_info_lookup_interface(node, std::string(name).c_str());
}

GVariant* platform_data(const ActivationTokens& tokens) {
    GVariantBuilder data;
    g_variant_builder_init(&data, G_VARIANT_TYPE("a{sv}"));
    auto add = [&](const char* key, const std::string& value) {
        // Tokens come from the environment: only valid text goes on the bus.
        if (!value.empty() && g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr) != FALSE)
            g_variant_builder_add(&data, "{sv}", key, g_variant_new_string(value.c_str()));
    };
    add(kActivationTokenKey, tokens.activation_token);
    add(kStartupIdKey, tokens.startup_id);
    return g_variant_builder_end(&data);
}

ActivationTokens tokens_of(GVariant* data) {
    ActivationTokens tokens;
    const gchar* text = nullptr;
    if (g_variant_lookup(data, kActivationTokenKey, "&s", &text)) tokens.activation_token = text;
    if (g_variant_lookup(data, kStartupIdKey, "&s", &text)) tokens.startup_id = text;
    return tokens;
}

// An error that says the running instance has no such interface or method:
// an older build, which only knows ExecuteCallback.
bool unknown_to_peer(const GError* error) {
    if (error == nullptr) return false;
    for (int code : {G_DBUS_ERROR_UNKNOWN_METHOD, G_DBUS_ERROR_UNKNOWN_INTERFACE, G_DBUS_ERROR_UNKNOWN_OBJECT})
        if (g_error_matches(error, G_DBUS_ERROR, code)) return true;
    if (!g_dbus_error_is_remote_error(error)) return false;
    gchar* name = g_dbus_error_get_remote_error(error);
    const bool unknown = g_str_has_prefix(name, "org.freedesktop.DBus.Error.Unknown");
    g_free(name);
    return unknown;
}

// A private connection of our own rather than the shared g_bus_get one, so
// that closing it never affects other users of the session bus in-process.
// A bus daemon that accepts the socket but never answers (stopped, hung)
// would keep the handshake waiting for ever: the wait is bounded.
Result<ConnectionPtr> open_session_connection(GMainContext* context) {
    GError* raw = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    if (address == nullptr) {
        ErrorPtr error(raw);
        return Failure{std::string(error->message)};
    }
    // The connection emits its signals in the thread-default context at
    // construction time: bind it to the worker's context (or a context of
    // this wait alone), and run that context until the connection is made.
    ContextPtr own;
    if (context == nullptr) {
        own.reset(g_main_context_new());
        context = own.get();
    }
    struct Attempt {
        bool done = false;
        GDBusConnection* connection = nullptr;
        GError* error = nullptr;
    } attempt;
    std::unique_ptr<GCancellable, ObjectUnref> cancel(g_cancellable_new());
    g_main_context_push_thread_default(context);
    g_dbus_connection_new_for_address(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel.get(),
        [](GObject*, GAsyncResult* result, gpointer data) {
            auto* a = static_cast<Attempt*>(data);
            a->connection = g_dbus_connection_new_for_address_finish(result, &a->error);
            a->done = true;
        },
        &attempt);
    g_free(address);
    const gint64 give_up = g_get_monotonic_time() + gint64{SingleInstance::connect_timeout_ms} * 1000;
    bool cancelled = false;
    // Should the cancel not end it either, the attempt is left to itself:
    // its answer would come through `context`, which nobody runs then.
    while (!attempt.done && g_get_monotonic_time() < give_up + 2'000'000) {
        if (!cancelled && g_get_monotonic_time() >= give_up) {
            // The connection's handshake waits on the cancellable too, so
            // the callback follows promptly.
            g_cancellable_cancel(cancel.get());
            cancelled = true;
        }
        GSource* tick = g_timeout_source_new(50);
        g_source_set_callback(tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(tick, context);
        g_main_context_iteration(context, TRUE);
        g_source_destroy(tick);
        g_source_unref(tick);
    }
    g_main_context_pop_thread_default(context);
    if (!attempt.done) return Failure{std::string("the session bus did not answer in time")};
    if (attempt.connection == nullptr) {
        ErrorPtr error(attempt.error);
        return Failure{cancelled ? std::string("the session bus did not answer in time")
                                 : std::string(error ? error->message : "no connection")};
    }
    if (attempt.error) g_error_free(attempt.error);
    return ConnectionPtr(attempt.connection);
}

// Closing flushes what is queued, so a last reply or ReleaseName is not lost.
void close_connection(ConnectionPtr connection) {
    if (!connection) return;
    g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
}

// The reply code of RequestName, or 0 (no reply has that code) when the call
// itself failed.
guint32 request_name(GDBusConnection* connection, const std::string& name) {
    VariantPtr reply(g_dbus_connection_call_sync(
        connection, kBusService, kBusPath, kBusInterface, "RequestName",
        g_variant_new("(su)", name.c_str(), kNameFlagDoNotQueue), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, SingleInstance::handoff_timeout_ms, nullptr, nullptr));
    guint32 code = 0;
    if (!reply) return code;
    g_variant_get(reply.get(), "(u)", &code);
    return code;
}

void send_handoff(const std::string& bus_name, const std::string& path,
                  const std::vector<std::string>& argv, const ActivationTokens& tokens) {
    auto connection = open_session_connection(nullptr);
    if (!connection.ok()) return;
    const std::vector<std::string> sent = handoff_argv(argv);
    GVariant* body = nullptr;
    const char* method = "Activate";
    if (sent.size() == 2) {
        const char* uris[] = {sent[1].c_str(), nullptr};
        body = g_variant_new("(^as@a{sv})", uris, platform_data(tokens));
        method = "Open";
    } else {
        body = g_variant_new("(@a{sv})", platform_data(tokens));
    }
    GError* raw = nullptr;
    VariantPtr answer(g_dbus_connection_call_sync(connection.value().get(), bus_name.c_str(), path.c_str(),
                                                  std::string(kApplicationInterface).c_str(), method, body, nullptr,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                  SingleInstance::handoff_timeout_ms, nullptr, &raw));
    ErrorPtr error(raw);
    // Answered, or not answering at all (a second wait would not help):
    // either way this start is done.
    if (answer || !unknown_to_peer(error.get())) {
        close_connection(std::move(connection.value()));
        return;
    }
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("as"));
    for (const std::string& arg : sent) g_variant_builder_add(&args, "s", arg.c_str());
    const std::string cwd = handoff_cwd();
    // Whatever comes back, a reply or an error, this start ends the same way.
    VariantPtr reply(g_dbus_connection_call_sync(
        connection.value().get(), bus_name.c_str(), path.c_str(),
        std::string(kSingleInstanceInterface).c_str(), std::string(kSingleInstanceMethod).c_str(),
        g_variant_new("(ass)", &args, cwd.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
        SingleInstance::handoff_timeout_ms, nullptr, nullptr));
    close_connection(std::move(connection.value()));
}

}  // namespace

std::string single_instance_bus_name(std::string_view identifier) {
    return std::string(identifier) + ".SingleInstance";
}

std::string single_instance_object_path(std::string_view bus_name) {
    std::string path(bus_name);
    for (char& c : path) {
        if (c == '.') c = '/';
    }
    for (char& c : path) {
        if (c == '-') c = '_';
    }
    if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
    return path;
}

std::vector<std::string> handoff_argv(const std::vector<std::string>& argv) {
    std::vector<std::string> out;
    out.reserve(argv.size());
    for (const std::string& arg : argv) {
        gchar* valid = g_utf8_make_valid(arg.data(), static_cast<gssize>(arg.size()));
        out.emplace_back(valid);
        g_free(valid);
    }
    return out;
}

std::string handoff_cwd() {
    std::unique_ptr<char, decltype(&std::free)> dir(getcwd(nullptr, 0), &std::free);
    if (!dir) return {};
    std::string text(dir.get());
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) == FALSE) return {};
    return text;
}

const char* to_string(StartOutcome outcome) {
    switch (outcome) {
        case StartOutcome::Primary: return "primary";
        case StartOutcome::Secondary: return "secondary";
        case StartOutcome::NoBus: return "nobus";
        case StartOutcome::Unenforced: return "unenforced";
    }
    return "unknown";
}

struct SingleInstance::Impl {
    std::string bus_name;
    std::optional<StartOutcome> outcome;
    HandoffAction on_handoff;
    bool execute_callback_only = false;

    // Only while this process owns the name.
    ContextPtr context;
    LoopPtr loop;
    ConnectionPtr connection;
    guint registration = 0;
    guint application_registration = 0;
    std::thread worker;

    static void handle_method_call(GDBusConnection* /*connection*/, const gchar* /*sender*/,
                                   const gchar* /*path*/, const gchar* /*interface*/,
                                   const gchar* method, GVariant* parameters,
                                   GDBusMethodInvocation* invocation, gpointer user_data);

    void unexport() {
        for (guint* id : {&registration, &application_registration}) {
            if (*id == 0) continue;
            g_dbus_connection_unregister_object(connection.get(), *id);
            *id = 0;
        }
        close_connection(std::move(connection));
    }
};

void SingleInstance::Impl::handle_method_call(GDBusConnection*, const gchar*, const gchar*,
                                              const gchar* interface, const gchar* method,
                                              GVariant* parameters,
                                              GDBusMethodInvocation* invocation,
                                              gpointer user_data) {
    auto* self = static_cast<Impl*>(user_data);
    // GDBus has already checked each body against the introspection data;
    // any other body got InvalidArgs without reaching us.
    Handoff handoff;
    if (g_strcmp0(interface, std::string(kApplicationInterface).c_str()) == 0) {
        if (g_strcmp0(method, "Activate") == 0) {
            GVariant* data = nullptr;
            g_variant_get(parameters, "(@a{sv})", &data);
            handoff.via = Handoff::Via::Activate;
            handoff.tokens = tokens_of(data);
            g_variant_unref(data);
        } else if (g_strcmp0(method, "Open") == 0) {
            const gchar** uris = nullptr;
            GVariant* data = nullptr;
            g_variant_get(parameters, "(^a&s@a{sv})", &uris, &data);
            handoff.via = Handoff::Via::Open;
            for (const gchar** it = uris; it != nullptr && *it != nullptr; ++it) handoff.uris.emplace_back(*it);
            g_free(uris);
            handoff.tokens = tokens_of(data);
            g_variant_unref(data);
        } else {
            // The program has no actions.
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                                       "No such action");
            return;
        }
    } else if (g_strcmp0(method, std::string(kSingleInstanceMethod).c_str()) == 0) {
        const gchar** raw_argv = nullptr;
        const gchar* cwd = nullptr;
        g_variant_get(parameters, "(^a&s&s)", &raw_argv, &cwd);
        for (const gchar** it = raw_argv; it != nullptr && *it != nullptr; ++it) handoff.argv.emplace_back(*it);
        g_free(raw_argv);
        handoff.cwd = cwd;
    } else {
        g_dbus_method_invocation_return_dbus_error(invocation,
                                                   "org.freedesktop.DBus.Error.UnknownMethod",
                                                   "No such method");
        return;
    }
    if (self->on_handoff) {
        try {
            self->on_handoff(std::move(handoff));
        } catch (...) {
            // A failing action must not take the worker thread down; the
            // caller is answered the same way.
        }
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

const ActivationTokens& start_up_activation_tokens() {
    static const ActivationTokens tokens = [] {
        ActivationTokens t;
        if (const char* token = g_getenv("XDG_ACTIVATION_TOKEN")) t.activation_token = token;
        if (const char* id = g_getenv("DESKTOP_STARTUP_ID")) t.startup_id = id;
        return t;
    }();
    return tokens;
}

SingleInstance::SingleInstance() : impl_(std::make_unique<Impl>()) {}

SingleInstance::~SingleInstance() { release(); }

const std::string& SingleInstance::bus_name() const { return impl_->bus_name; }

void SingleInstance::serve_execute_callback_only() { impl_->execute_callback_only = true; }

bool SingleInstance::owns_name() const { return static_cast<bool>(impl_->connection); }

StartOutcome SingleInstance::start(std::string_view identifier,
                                   const std::vector<std::string>& argv,
                                   HandoffAction on_handoff, const ActivationTokens& tokens) {
    Impl& s = *impl_;
    if (s.outcome) return *s.outcome;
    s.bus_name = single_instance_bus_name(identifier);
    const std::string path = single_instance_object_path(s.bus_name);
    s.on_handoff = std::move(on_handoff);

    s.context.reset(g_main_context_new());
    auto connection = open_session_connection(s.context.get());
    if (!connection.ok()) {
        s.context.reset();
        return *(s.outcome = StartOutcome::NoBus);
    }
    s.connection = std::move(connection.value());

    // Export before asking for the name: whoever finds the name taken must
    // also find the object. Method calls are dispatched in the context that
    // is thread-default here, the worker's.
    if (g_variant_is_object_path(path.c_str()) != FALSE) {
        static const GDBusInterfaceVTable vtable = {&Impl::handle_method_call, nullptr, nullptr, {}};
        g_main_context_push_thread_default(s.context.get());
        s.registration = g_dbus_connection_register_object(
            s.connection.get(), path.c_str(), interface_info(kSingleInstanceInterface), &vtable, &s, nullptr, nullptr);
        if (!s.execute_callback_only)
            s.application_registration = g_dbus_connection_register_object(
                s.connection.get(), path.c_str(), interface_info(kApplicationInterface), &vtable, &s, nullptr, nullptr);
        g_main_context_pop_thread_default(s.context.get());
    }

    const guint32 reply = s.registration != 0 ? request_name(s.connection.get(), s.bus_name) : 0;

    if (reply == kNameReplyPrimaryOwner) {
        // Calls that arrived since the export wait in the context and are
        // served as soon as the worker runs it.
        s.loop.reset(g_main_loop_new(s.context.get(), FALSE));
        GMainContext* context = s.context.get();
        GMainLoop* loop = s.loop.get();
        s.worker = std::thread([context, loop] {
            pthread_setname_np(pthread_self(), "single-instance");
            g_main_context_push_thread_default(context);
            g_main_loop_run(loop);
            g_main_context_pop_thread_default(context);
        });
        return *(s.outcome = StartOutcome::Primary);
    }

    s.unexport();
    s.context.reset();
    if (reply == kNameReplyExists) {
        send_handoff(s.bus_name, path, argv, tokens);
        return *(s.outcome = StartOutcome::Secondary);
    }
    return *(s.outcome = StartOutcome::Unenforced);
}

void SingleInstance::release() {
    Impl& s = *impl_;
    if (!s.connection) return;
    // Give the name back before the slower teardown, so a start made now
    // becomes the first instance instead of handing off to a dying one.
    VariantPtr reply(g_dbus_connection_call_sync(
        s.connection.get(), kBusService, kBusPath, kBusInterface, "ReleaseName",
        g_variant_new("(s)", s.bus_name.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        handoff_timeout_ms, nullptr, nullptr));

    if (s.worker.joinable()) {
        // Quit from inside the loop: a quit issued before the worker entered
        // g_main_loop_run would otherwise be lost.
        GSource* quit = g_idle_source_new();
        g_source_set_callback(
            quit,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            s.loop.get(), nullptr);
        g_source_attach(quit, s.context.get());
        g_source_unref(quit);
        s.worker.join();
    }
    s.unexport();
    s.loop.reset();
    s.context.reset();
}

}  // namespace telvar::desktop
