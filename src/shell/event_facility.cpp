/*
 * Builds the `event` facility, whose four commands share one adapter that passes a page call to an
 * EventBus method and turns the returned Result into a resolve or a reject.
 */
#include "shell/builtin_facilities.hpp"
#include "shell/core.hpp"
#include "shell/events.hpp"

namespace telvar::shell {

Facility event_facility() {
    Facility f("event");
    using Command = Result<nlohmann::json> (EventBus::*)(const PageRef&, const nlohmann::json&);
    auto command = [](Command method) {
        // The bus checks its own arguments, with texts of its own.
        return CommandDef{{}, false, [method](AppHandle& app, PageCommand& call) {
                              // The page's identity comes from the call itself, not from its
                              // arguments, so a subscription is booked to the document that made
                              // the call.
                              const PageRef page{call.webview_label, call.document_id};
                              auto result = (app.core()->events.get()->*method)(page, call.args);
                              if (result)
                                  call.responder.resolve(std::move(result.value()));
                              else
                                  call.responder.reject(result.error());
                          }};
    };
    f.commands["listen"] = command(&EventBus::command_listen);
    f.commands["unlisten"] = command(&EventBus::command_unlisten);
    f.commands["emit"] = command(&EventBus::command_emit);
    f.commands["emit_to"] = command(&EventBus::command_emit_to);
    return f;
}

}  // namespace telvar::shell
