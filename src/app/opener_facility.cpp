// The opener facility: outside links of the pages go to the desktop's
// handlers. The link script takes the clicks, `open_url` checks the address
// against the opener's URL scope and starts a launcher, `reveal_item_in_dir`
// shows files in the file manager, and the web view's new-window requests
// take the same road as the link script's calls.
#include "app/facilities.hpp"
#include "bridge/permission_set.hpp"
#include "bridge/texts.hpp"
#include "desktop/opener.hpp"
#include "embedded_scripts.hpp"
#include "net/url.hpp"
#include "shell/app.hpp"

namespace telvar::app {
namespace {

std::vector<const bridge::Scope*> opener_scopes(const shell::AppHandle& app,
                                                const std::vector<const bridge::AllowedCommand*>& grants) {
    std::vector<const bridge::Scope*> scopes;
    const bridge::PermissionSet* permissions = app.context().permissions;
    if (permissions == nullptr) return scopes;
    auto view = bridge::scopes_for(*permissions, desktop::kOpenerFacility, grants);
    scopes = view.command;
    if (view.facility) scopes.push_back(view.facility);
    return scopes;
}

void open_url(shell::AppHandle& app, shell::PageCommand& call) {
    const std::string url = call.args["url"].get<std::string>();
    std::optional<std::string> with;
    if (auto it = call.args.find("with"); it != call.args.end() && it->is_string()) with = it->get<std::string>();
    auto opened = desktop::open_url(opener_scopes(app, call.grants), url, with);
    if (!opened) {
        call.responder.reject(opened.error().message());
        return;
    }
    call.responder.resolve(nullptr);
}

// `paths` is a list of path texts, or one text.
void reveal_item_in_dir(shell::AppHandle&, shell::PageCommand& call) {
    const nlohmann::json& given = call.args["paths"];
    const nlohmann::json list = given.is_string() ? nlohmann::json::array({given}) : given;
    auto wrong = [&call] {
        call.responder.reject(bridge::texts::wrong_argument_type("reveal_item_in_dir", "paths",
                                                                 "a string or an array of strings", "another value"));
    };
    if (!list.is_array()) return wrong();
    std::vector<std::string> paths;
    for (const auto& path : list) {
        if (!path.is_string()) return wrong();
        paths.push_back(path.get<std::string>());
    }
    auto revealed = desktop::reveal_items(paths);
    if (!revealed) {
        call.responder.reject(revealed.error().message());
        return;
    }
    call.responder.resolve(nullptr);
}

// A new-window request carries no page call and so no grants: only the
// opener's own scope applies. Other schemes (about:blank, data:, file:, ...)
// are dropped.
void open_new_window_request(const shell::AppHandle& app, const std::string& address) {
    auto url = net::Url::parse(address);
    if (!url || !desktop::is_external_scheme(url->scheme())) return;
    app.spawn([app, scopes = opener_scopes(app, {}), href = url->href()] {
        (void)desktop::open_url(scopes, href, std::nullopt);
    });
}

}  // namespace

void open_outside(const shell::AppHandle& app, const std::string& address) { open_new_window_request(app, address); }

shell::Facility opener_facility() {
    shell::Facility f(std::string(desktop::kOpenerFacility));
    auto script = scripts::embedded("link-interception.js");
    if (script)
        f.scripts.emplace_back(script.value());
    else
        f.init = [error = script.error()](shell::AppHandle&, const nlohmann::json&) -> Status<> { return Failure{error}; };
    f.commands["open_url"] = shell::CommandDef{
        {{"url", bridge::ArgType::String}, {"with", bridge::ArgType::String, false}}, true, open_url};
    f.commands["reveal_item_in_dir"] =
        shell::CommandDef{{{"paths", bridge::ArgType::Any}}, true, reveal_item_in_dir};
    f.on_new_window_request = [](shell::AppHandle& app, shell::Window&, const std::string& url) {
        open_new_window_request(app, url);
    };
    return f;
}

}  // namespace telvar::app
