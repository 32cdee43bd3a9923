// Facilities: named bundles of page commands, start-up scripts and hooks
// that the program registers with the shell before it is built.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "bridge/args.hpp"
#include "shell/window.hpp"

namespace telvar::bridge {
struct AllowedCommand;
class ResourceTable;
}

namespace telvar::shell {

class AppHandle;
class TaskPool;

// Settles one page call. Copies share the same call; the first answer wins
// and later ones are ignored. Safe to use from any thread. When every copy
// is gone without an answer, the page gets none.
class Responder {
public:
    struct Sink {
        virtual ~Sink() = default;
        virtual void resolve(nlohmann::json value) = 0;
        virtual void resolve_bytes(std::vector<std::uint8_t> bytes) = 0;
        virtual void reject(std::string text) = 0;
    };
    Responder() = default;
    explicit Responder(std::shared_ptr<Sink> sink);

    void resolve(nlohmann::json value) const;
    void resolve_bytes(std::vector<std::uint8_t> bytes) const;
    void reject(std::string text) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// A channel the page passed as an argument. Messages arrive at the page in
// the order they were sent; sending to a page that is gone does nothing.
class PageChannel {
public:
    PageChannel() = default;
    PageChannel(std::function<void(nlohmann::json)> send) : send_(std::move(send)) {}  // NOLINT
    void send(nlohmann::json message) const {
        if (send_) send_(std::move(message));
    }
    explicit operator bool() const { return static_cast<bool>(send_); }

private:
    std::function<void(nlohmann::json)> send_;
};

// One page call that passed the gate, as a command handler sees it.
struct PageCommand {
    std::string command;  // full name as the page sent it
    nlohmann::json args;  // an object (members checked against the command's declaration)
    std::optional<std::vector<std::uint8_t>> body;  // a raw byte body, when the page sent one
    std::string window_label;
    std::string webview_label;
    std::string page_url;
    std::uint64_t document_id = 0;  // the calling document
    std::vector<const bridge::AllowedCommand*> grants;  // the permission entries that matched
    Responder responder;
    std::shared_ptr<bridge::ResourceTable> resources;  // the calling web view's table
    std::function<PageChannel(const nlohmann::json&)> channel;  // opens a channel argument
};

using CommandHandler = std::function<void(AppHandle&, PageCommand&)>;

struct CommandDef {
    std::vector<bridge::ArgSpec> args;
    // Async commands run on the task pool; the others on the GUI thread.
    bool async = false;
    CommandHandler handler;
    // An async command's own pool, for work that may be slow in bulk: it
    // then never holds up the commands on the shared pool.
    TaskPool* pool = nullptr;
};

struct Facility {
    explicit Facility(std::string facility_name) : name(std::move(facility_name)) {}
    std::string name;
    std::map<std::string, CommandDef, std::less<>> commands;
    // Start-up scripts for the main frame of every web view.
    std::vector<std::string> scripts;
    // Called while the application is built, in registration order, with
    // the facility's settings (null when it has none).
    std::function<Status<>(AppHandle&, const nlohmann::json& settings)> init;
    // Called first of all, before the session bus, GTK and the web context
    // are touched, in registration order: for the single-instance claim,
    // which decides whether this process runs at all.
    std::function<Status<>(AppHandle&)> claim;
    std::function<void(AppHandle&, Window&)> on_window_created;
    // Every event of every window, after the program's window-event listeners.
    std::function<void(AppHandle&, Window&, WindowEvent&)> on_window_event;
    // A page asked for a new window (window.open, or a link to a new window
    // that no script took) with this address. No window is ever opened for
    // it; the facility may hand the address elsewhere. GUI thread.
    std::function<void(AppHandle&, Window&, const std::string& url)> on_new_window_request;
    // Called after the event loop has ended, before the process exits.
    std::function<void(AppHandle&)> on_exit;
};

}  // namespace telvar::shell
