#pragma once
// A web view with the page bridge as the shell sets it up: the web-process
// extension from the build tree, the bridge script with a key of this run
// and the page API, a BridgeTransport, the real gate in front of a small
// command table, and a local HTTPS server whose origin is the service's.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/gate.hpp"
#include "bridge/permission_set.hpp"
#include "shell/bridge_transport.hpp"
#include "shell/events.hpp"
#include "webview_harness.hpp"

namespace telvar::test {

// The text of scripts/<name>.
std::string read_script(const std::string& name);
// 128 random bits as hex.
std::string random_key();
// The bridge script with `key` in place of its placeholder.
std::string bridge_script(const std::string& key);
// Makes a harness context load the web-process extension from the build
// tree, with the web-process sandbox on as in the program.
void use_build_tree_extension(WebKitWebContext* context);
// The same, with the run's invoke key handed to the web processes as the
// program does, so that they drop calls with another key themselves.
std::function<void(WebKitWebContext*)> build_tree_extension_with_key(const std::string& invoke_key);

class BridgePage {
public:
    using Command = std::function<void(const shell::IncomingCall&, shell::CallReply&)>;

    // `frontend` is the service address the gate compares page addresses with.
    BridgePage(const std::string& frontend, std::string webview_label = "main");
    ~BridgePage();

    WebViewHarness& harness() { return *harness_; }
    shell::BridgeTransport& transport() { return *transport_; }
    const std::string& key() const { return key_; }
    const std::string& label() const { return label_; }

    // Own commands are bare names ("echo"); they pass the gate for pages of
    // the service's origin only. The event facility's four commands are
    // wired to `events` when it is given.
    void add_command(const std::string& name, Command command);
    // Takes every call before the gate, whoever made it (for tests of what
    // the transport does with answers the gate would never allow).
    void bypass_gate(Command command) { bypass_ = std::move(command); }
    void attach_events(shell::EventBus& events);

    // Every call as it arrived (copies), from any frame; its arguments are
    // read unless the gate dropped it.
    std::vector<shell::IncomingCall> calls() const;
    void clear_calls();
    std::size_t drops() const { return drops_; }
    std::vector<std::uint64_t> gone_documents() const { return gone_; }

private:
    void on_call(shell::IncomingCall call, shell::CallReply reply);

    std::string key_;
    std::string label_;
    std::unique_ptr<WebViewHarness> harness_;
    bridge::PermissionSet permissions_;
    std::unique_ptr<bridge::OriginClassifier> origins_;
    std::map<std::string, Command> commands_;
    Command bypass_;
    shell::EventBus* events_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<shell::IncomingCall> calls_;
    std::size_t drops_ = 0;
    std::vector<std::uint64_t> gone_;
    std::unique_ptr<shell::BridgeTransport> transport_;
};

}  // namespace telvar::test
