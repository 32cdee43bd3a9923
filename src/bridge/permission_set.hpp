// The compiled permission set: which page commands may be called, from pages
// of which origin, in which window. Built once at start-up and read-only
// afterwards; the gate hands out pointers into it, so keep it in place (the
// application context owns it for the whole run).
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/glob.hpp"

namespace telvar::bridge {

// Which pages an entry applies to: the program's own pages (same origin as the
// frontend address), or pages of another origin whose address matches a glob.
struct OwnOrigin {};
struct OtherOrigin {
    net::Glob url;
};
using OriginKind = std::variant<OwnOrigin, OtherOrigin>;

struct AllowedCommand {
    OriginKind origin;
    std::vector<net::Glob> windows;   // window label patterns
    std::vector<net::Glob> webviews;  // web-view label patterns
    std::optional<std::string> scope;  // key into PermissionSet::command_scopes
};

// One allow or deny value of a scope. A value that is an object with a string
// member "url" carries that pattern compiled once, for URL-scoped commands.
struct ScopeEntry {
    explicit ScopeEntry(nlohmann::json value);
    nlohmann::json value;
    std::optional<net::Glob> url;
};

struct Scope {
    std::vector<ScopeEntry> allow;
    std::vector<ScopeEntry> deny;
};

template <class V>
using NameMap = std::map<std::string, V, std::less<>>;

struct PermissionSet {
    NameMap<std::vector<AllowedCommand>> allowed;
    NameMap<std::vector<AllowedCommand>> denied;
    NameMap<Scope> command_scopes;
    NameMap<Scope> facility_scopes;
    // When false, the program's own (unprefixed) commands pass for own pages
    // without an entry in `allowed`.
    bool app_commands_checked = false;
};

// The grants of this program: the facility commands the service's own pages may
// call in the window "main", and the opener's URL scope.
PermissionSet build_permission_set();

// The scopes that apply to a call that passed the gate: those named by its
// matched entries, and the facility-wide scope of `facility` (null when none).
// The pointers point into `set`.
struct ScopeView {
    std::vector<const Scope*> command;
    const Scope* facility = nullptr;
};
ScopeView scopes_for(const PermissionSet& set, std::string_view facility,
                     std::span<const AllowedCommand* const> matched);

}  // namespace telvar::bridge
