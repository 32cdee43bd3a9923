// The road of a page call: gate, then a facility's command or the
// program's own dispatcher, with declared arguments checked first.
#include <cstdio>

#include "bridge/args.hpp"
#include "bridge/gate.hpp"
#include "bridge/resource_table.hpp"
#include "shell/bridge_transport.hpp"
#include "shell/events.hpp"
#include "shell/internal.hpp"
#include "shell/task_pool.hpp"

namespace telvar::shell {

// ---- Responder -------------------------------------------------------------------

struct Responder::State {
    explicit State(std::shared_ptr<Sink> s) : sink(std::move(s)) {}
    std::mutex mutex;
    std::shared_ptr<Sink> sink;  // reset once answered

    std::shared_ptr<Sink> claim() {
        std::lock_guard lock(mutex);
        return std::exchange(sink, nullptr);
    }
};

Responder::Responder(std::shared_ptr<Sink> sink) : state_(std::make_shared<State>(std::move(sink))) {}

void Responder::resolve(nlohmann::json value) const {
    if (!state_) return;
    if (auto sink = state_->claim()) sink->resolve(std::move(value));
}
void Responder::resolve_bytes(std::vector<std::uint8_t> bytes) const {
    if (!state_) return;
    if (auto sink = state_->claim()) sink->resolve_bytes(std::move(bytes));
}
void Responder::reject(std::string text) const {
    if (!state_) return;
    if (auto sink = state_->claim()) sink->reject(std::move(text));
}

namespace {

class ReplySink final : public Responder::Sink {
public:
    explicit ReplySink(CallReply reply) : reply_(std::move(reply)) {}
    void resolve(nlohmann::json value) override { reply_.resolve(std::move(value)); }
    void resolve_bytes(std::vector<std::uint8_t> bytes) override { reply_.resolve_bytes(std::move(bytes)); }
    void reject(std::string text) override { reply_.reject(std::move(text)); }

private:
    CallReply reply_;
};

}  // namespace

// ---- Dispatch ----------------------------------------------------------------------

void Core::on_page_call(WebviewEntry& entry, IncomingCall call, CallReply reply) {
    const bridge::PageCallView view{
        .command = call.command,
        .window_label = entry.window_label,
        .webview_label = entry.label,
        .page_address = call.frame_url,
        .main_frame = call.main_frame,
        .invoke_key = call.invoke_key,
    };
    const bridge::GateContext gate{invoke_key, *origins, *ctx.permissions};
    auto decision = bridge::check_page_call(view, gate);
    if (auto* drop = std::get_if<bridge::Drop>(&decision)) {
        // No answer at all; `reply` goes away unsettled.
        const std::string line = bridge::drop_report_line(call.command, drop->reason) + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        return;
    }
    if (auto* refuse = std::get_if<bridge::Refuse>(&decision)) {
        reply.reject(refuse->text);
        return;
    }
    // A page that floods calls is refused past the bound, in arrival order,
    // rather than queueing work that holds up every later call.
    if (reply.calls_waiting() > kMaxWaitingCalls) {
        reply.reject(too_many_calls_text());
        return;
    }

    call.read_arguments();
    if (!call.args_error.empty()) {
        reply.reject(call.args_error);
        return;
    }
    PageCommand command{
        .command = call.command,
        .args = call.args.is_null() ? nlohmann::json::object() : std::move(call.args),
        .body = std::move(call.body),
        .window_label = entry.window_label,
        .webview_label = entry.label,
        .page_url = call.frame_url,
        .document_id = call.document_id,
        .grants = std::move(std::get<bridge::Pass>(decision).matched),
        .responder = Responder(std::make_shared<ReplySink>(std::move(reply))),
        .resources = entry.resources,
        .channel = {},
    };
    // Channel messages go straight to the transport, from whatever thread
    // the command runs on: it keeps them in order and ahead of the answer.
    command.channel = [transport = std::weak_ptr<BridgeTransport>(entry.transport),
                       document = call.document_id](const nlohmann::json& ref) {
        auto id = bridge::parse_channel_ref(ref);
        if (!id) return PageChannel{};
        return PageChannel([transport, document, channel = *id](nlohmann::json message) {
            if (auto t = transport.lock()) t->send_channel_message(document, channel, message);
        });
    };

    AppHandle app = handle();
    const auto target = bridge::split_command(command.command);
    if (std::holds_alternative<bridge::OwnCommand>(target)) {
        if (!dispatcher || !dispatcher(app, command)) command.responder.reject(bridge::command_not_found_text(target));
        return;
    }
    const auto& facility_target = std::get<bridge::FacilityCommand>(target);
    const Facility* facility = find_facility(facility_target.facility);
    if (!facility) {
        command.responder.reject(bridge::facility_not_found_text(facility_target));
        return;
    }
    auto it = facility->commands.find(facility_target.command);
    if (it == facility->commands.end()) {
        command.responder.reject(bridge::command_not_found_text(target));
        return;
    }
    const CommandDef& def = it->second;
    if (auto error = bridge::check_args(facility_target.command, def.args, command.args)) {
        command.responder.reject(*error);
        return;
    }
    if (def.async) {
        (def.pool ? *def.pool : TaskPool::shared()).spawn([app, handler = def.handler, command = std::move(command)]() mutable {
            AppHandle task_app = app;
            handler(task_app, command);
        });
    } else {
        def.handler(app, command);
    }
}

void Core::on_document_gone(WebviewEntry& entry, std::uint64_t document_id) {
    events->document_gone(entry.label, document_id);
    // The page's native objects (images, menus, tray icons) end with it; the
    // next document starts with an empty table, and ids stay unused.
    entry.resources->clear();
}

}  // namespace telvar::shell
