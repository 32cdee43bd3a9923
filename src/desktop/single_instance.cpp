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
    "</node>";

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

GDBusInterfaceInfo* interface_info() {
    // Parsed once; the node info lives for the whole process.
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospectionXml, nullptr);
    return node->interfaces[0];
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
                  const std::vector<std::string>& argv) {
    auto connection = open_session_connection(nullptr);
    if (!connection.ok()) return;
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("as"));
    for (const std::string& arg : handoff_argv(argv)) g_variant_builder_add(&args, "s", arg.c_str());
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

    // Only while this process owns the name.
    ContextPtr context;
    LoopPtr loop;
    ConnectionPtr connection;
    guint registration = 0;
    std::thread worker;

    static void handle_method_call(GDBusConnection* /*connection*/, const gchar* /*sender*/,
                                   const gchar* /*path*/, const gchar* /*interface*/,
                                   const gchar* method, GVariant* parameters,
                                   GDBusMethodInvocation* invocation, gpointer user_data);

    void unexport() {
        if (registration != 0) {
            g_dbus_connection_unregister_object(connection.get(), registration);
            registration = 0;
        }
        close_connection(std::move(connection));
    }
};

void SingleInstance::Impl::handle_method_call(GDBusConnection*, const gchar*, const gchar*,
                                              const gchar*, const gchar* method,
                                              GVariant* parameters,
                                              GDBusMethodInvocation* invocation,
                                              gpointer user_data) {
    auto* self = static_cast<Impl*>(user_data);
    if (g_strcmp0(method, std::string(kSingleInstanceMethod).c_str()) != 0) {
        g_dbus_method_invocation_return_dbus_error(invocation,
                                                   "org.freedesktop.DBus.Error.UnknownMethod",
                                                   "No such method");
        return;
    }
    // GDBus has already checked the body against the introspection data, so
    // it is "(ass)" here; any other body got InvalidArgs without reaching us.
    const gchar** raw_argv = nullptr;
    const gchar* cwd = nullptr;
    g_variant_get(parameters, "(^a&s&s)", &raw_argv, &cwd);
    std::vector<std::string> argv;
    for (const gchar** it = raw_argv; it != nullptr && *it != nullptr; ++it) argv.emplace_back(*it);
    g_free(raw_argv);
    if (self->on_handoff) {
        try {
            self->on_handoff(std::move(argv), std::string(cwd));
        } catch (...) {
            // A failing action must not take the worker thread down; the
            // caller is answered the same way.
        }
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

SingleInstance::SingleInstance() : impl_(std::make_unique<Impl>()) {}

SingleInstance::~SingleInstance() { release(); }

const std::string& SingleInstance::bus_name() const { return impl_->bus_name; }

bool SingleInstance::owns_name() const { return static_cast<bool>(impl_->connection); }

StartOutcome SingleInstance::start(std::string_view identifier,
                                   const std::vector<std::string>& argv,
                                   HandoffAction on_handoff) {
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
            s.connection.get(), path.c_str(), interface_info(), &vtable, &s, nullptr, nullptr);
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
        send_handoff(s.bus_name, path, argv);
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
