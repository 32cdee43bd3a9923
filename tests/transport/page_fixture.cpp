/*
 * Builds a web view with the bridge in place and plays the part of the program behind it. The
 * constructor makes a random key and gives it to the web-process extension, the injected script
 * and the gate, so the three agree. A page's call comes from the transport into on_call, passes
 * the gate and then runs a handler from the command table. Events go the other way, from the bus
 * through the transport to the page. An attached bus must outlive the page, because the destructor
 * detaches from it.
 */
#include "page_fixture.hpp"

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace telvar::test {

std::string read_script(const std::string& name) {
    const std::string path = std::string(TELVAR_SCRIPTS_DIR) + "/" + name;
    // Binary mode and a copy of the whole buffer keep the script's bytes as they are. A file that
    // cannot be opened throws, since a page without its script would fail in less clear ways.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string random_key() {
    std::random_device device;
    std::string key;
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) {
        // Each digit takes 4 bits of one random number, so 32 rounds give the 128 bits.
        key += kHex[device() % 16];
    }
    return key;
}

std::string bridge_script(const std::string& key) {
    static const std::string kPlaceholder = "__TELVAR_INVOKE_KEY__";
    std::string script = read_script("bridge.js");
    // Replaces each occurrence. The search goes on at the start of the inserted key, so a key must
    // not contain the placeholder or the loop would not end; hex digits cannot.
    for (auto at = script.find(kPlaceholder); at != std::string::npos; at = script.find(kPlaceholder, at)) {
        script.replace(at, kPlaceholder.size(), key);
    }
    return script;
}

void use_build_tree_extension(WebKitWebContext* context) { build_tree_extension_with_key({})(context); }

std::function<void(WebKitWebContext*)> build_tree_extension_with_key(const std::string& invoke_key) {
    // The key is captured by value because the harness runs this function after the caller's
    // string may be gone.
    return [invoke_key](WebKitWebContext* context) {
        shell::BridgeTransport::configure_context(context, TELVAR_WEBEXT_BUILD_DIR, invoke_key);
        // As in the program: the pages' web processes run in WebKit's sandbox.
        webkit_web_context_set_sandbox_enabled(context, TRUE);
    };
}

BridgePage::BridgePage(const std::string& frontend, std::string webview_label)
    : key_(random_key()), label_(std::move(webview_label)), permissions_(bridge::build_permission_set()) {
    auto origins = bridge::OriginClassifier::from_address(frontend);
    if (!origins.ok()) {
        throw std::runtime_error("bad frontend address " + frontend + ": " + origins.error());
    }
    origins_ = std::make_unique<bridge::OriginClassifier>(std::move(origins).value());

    WebViewHarness::Options options;
    // Has to be set before the harness is built, because the options are moved into its
    // constructor. The transport comes last, as it needs the harness's view.
    options.configure_context = build_tree_extension_with_key(key_);
    harness_ = std::make_unique<WebViewHarness>(std::move(options));
    harness_->add_script(bridge_script(key_));
    harness_->add_script(read_script("page-api.js"));
    transport_ = std::make_unique<shell::BridgeTransport>(
        harness_->view(),
        [this](shell::IncomingCall call, shell::CallReply reply) { on_call(std::move(call), std::move(reply)); },
        [this](std::uint64_t document) {
            {
                // The lock covers the list only and is released before the bus is told, so the bus
                // is not called with mutex_ held.
                std::lock_guard lock(mutex_);
                gone_.push_back(document);
            }
            if (events_ != nullptr) {
                events_->document_gone(label_, document);
            }
        });
}

BridgePage::~BridgePage() {
    // The bus holds a sender that uses transport_, so it is detached before the transport goes.
    // The transport in turn goes before the harness whose view it was given.
    if (events_ != nullptr) {
        events_->detach_webview(label_);
    }
    transport_.reset();
    harness_.reset();
}

void BridgePage::add_command(const std::string& name, Command command) { commands_[name] = std::move(command); }

void BridgePage::attach_events(shell::EventBus& events) {
    events_ = &events;
    events.attach_webview(label_, [this](std::uint64_t document, std::string_view event, const std::string& payload,
                                         const std::vector<shell::EventRecipient>& recipients) {
        transport_->send_event(document, event, payload, recipients);
    });
    using Handler = Result<nlohmann::json> (shell::EventBus::*)(const shell::PageRef&, const nlohmann::json&);
    const std::pair<const char*, Handler> table[] = {
        {"plugin:event|listen", &shell::EventBus::command_listen},
        {"plugin:event|unlisten", &shell::EventBus::command_unlisten},
        {"plugin:event|emit", &shell::EventBus::command_emit},
        {"plugin:event|emit_to", &shell::EventBus::command_emit_to},
    };
    for (const auto& [name, handler] : table) {
        add_command(name, [this, handler](const shell::IncomingCall& call, shell::CallReply& reply) {
            // The page is identified by this view's label and the document id from the transport,
            // not by anything in the arguments.
            auto result = (events_->*handler)(shell::PageRef{label_, call.document_id}, call.args);
            if (result.ok()) {
                reply.resolve(result.value());
            } else {
                reply.reject(result.error());
            }
        });
    }
}

std::vector<shell::IncomingCall> BridgePage::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

void BridgePage::clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

void BridgePage::on_call(shell::IncomingCall call, shell::CallReply reply) {
    auto record = [this](const shell::IncomingCall& seen) {
        std::lock_guard lock(mutex_);
        calls_.push_back(seen);
    };
    // With a bypass set, neither the gate nor the command table is consulted.
    if (bypass_) {
        call.read_arguments();
        record(call);
        bypass_(call, reply);
        return;
    }
    // An empty key is passed to the gate as no key at all.
    const bridge::PageCallView view{
        .command = call.command,
        .window_label = "main",
        .webview_label = label_,
        .page_address = call.frame_url,
        .main_frame = call.main_frame,
        .invoke_key = call.invoke_key.empty() ? std::nullopt : std::optional<std::string_view>(call.invoke_key),
    };
    const auto decision = bridge::check_page_call(view, bridge::GateContext{key_, *origins_, permissions_});
    if (const auto* drop = std::get_if<bridge::Drop>(&decision)) {
        // As in the shell: a dropped call is never read.
        record(call);
        // Returning without using the reply leaves the page's promise pending; the drop shows up
        // only in this count and on stderr.
        ++drops_;
        std::fprintf(stderr, "%s\n", bridge::drop_report_line(call.command, drop->reason).c_str());
        return;
    }
    call.read_arguments();
    record(call);
    // The gate's refusal comes before any argument error, so a page without permission learns only
    // that the command is not allowed.
    if (const auto* refuse = std::get_if<bridge::Refuse>(&decision)) {
        reply.reject(refuse->text);
        return;
    }
    if (!call.args_error.empty()) {
        reply.reject(call.args_error);
        return;
    }
    auto it = commands_.find(call.command);
    if (it == commands_.end()) {
        reply.reject(bridge::command_not_found_text(bridge::split_command(call.command)));
        return;
    }
    it->second(call, reply);
}

}  // namespace telvar::test
