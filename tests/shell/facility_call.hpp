/*
 * Looks a command up in a facility, checks its arguments, runs its handler directly and hands back
 * what the handler answered. The handler gets a Responder whose sink writes into a shared Answer,
 * and the caller receives a copy of that Answer taken as soon as the handler returns. An unknown
 * command and refused arguments come back as errors in the same form, without the handler being
 * run. Resource ids carry over from one call to the next only if the caller passes the same table.
 */
#pragma once
// Runs one command of a shell facility the way dispatch does (declared
// arguments checked first), in this process, and records its answer. The
// calling web view is stood for by its resource table, so a test can hold
// several.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/args.hpp"
#include "bridge/resource_table.hpp"
#include "shell/app.hpp"
#include "shell/facility.hpp"

namespace telvar::test {

// The kind tells which of the other fields holds the answer; None means that nothing was answered
// before the copy was taken, and does not count as ok.
struct Answer {
    enum class Kind { None, Value, Bytes, Error } kind = Kind::None;
    nlohmann::json value;
    std::vector<std::uint8_t> bytes;
    std::string error;

    bool ok() const { return kind == Kind::Value || kind == Kind::Bytes; }
    std::string describe() const {
        switch (kind) {
            case Kind::None: return "(no answer)";
            case Kind::Value: return "value " + value.dump();
            case Kind::Bytes: return std::to_string(bytes.size()) + " bytes";
            case Kind::Error: return "error: " + error;
        }
        return "";
    }
};

// Shares ownership of the Answer, so a handler that keeps its Responder can still write after
// call_command has returned, though the caller's copy no longer changes. A second answer
// overwrites the kind of the first.
class RecordingSink final : public shell::Responder::Sink {
public:
    explicit RecordingSink(std::shared_ptr<Answer> answer) : answer_(std::move(answer)) {}
    void resolve(nlohmann::json value) override {
        answer_->kind = Answer::Kind::Value;
        answer_->value = std::move(value);
    }
    void resolve_bytes(std::vector<std::uint8_t> bytes) override {
        answer_->kind = Answer::Kind::Bytes;
        answer_->bytes = std::move(bytes);
    }
    void reject(std::string text) override {
        answer_->kind = Answer::Kind::Error;
        answer_->error = std::move(text);
    }

private:
    std::shared_ptr<Answer> answer_;
};

struct CallOptions {
    // No body and an empty body are different inputs: the image tests expect different errors for
    // them.
    std::optional<std::vector<std::uint8_t>> body;
    std::string window_label = "main";
    std::function<shell::PageChannel(const nlohmann::json&)> channel;
};

// `app` may hold no core for commands that do not reach it.
inline Answer call_command(const shell::Facility& facility, const std::string& name, nlohmann::json args,
                           const std::shared_ptr<bridge::ResourceTable>& table, CallOptions options = {},
                           shell::AppHandle app = shell::AppHandle(nullptr)) {
    auto answer = std::make_shared<Answer>();
    auto it = facility.commands.find(name);
    if (it == facility.commands.end()) {
        answer->kind = Answer::Kind::Error;
        answer->error = "(test) no command " + name;
        return *answer;
    }
    // Has to run before the arguments are moved into the call below.
    if (auto error = bridge::check_args(name, it->second.args, args)) {
        answer->kind = Answer::Kind::Error;
        answer->error = *error;
        return *answer;
    }
    // The one window label serves as web view label too. Without a channel function, the command
    // gets one that returns a default PageChannel.
    shell::PageCommand call{
        .command = "plugin:" + facility.name + "|" + name,
        .args = std::move(args),
        .body = std::move(options.body),
        .window_label = options.window_label,
        .webview_label = options.window_label,
        .page_url = "https://127.0.0.1/",
        .document_id = 1,
        .grants = {},
        .responder = shell::Responder(std::make_shared<RecordingSink>(answer)),
        .resources = table,
        .channel = options.channel ? options.channel : [](const nlohmann::json&) { return shell::PageChannel{}; },
    };
    it->second.handler(app, call);
    return *answer;
}

}  // namespace telvar::test
