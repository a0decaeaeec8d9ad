#pragma once
// Which window, from which page, may call which of the shell's own operations
// (`plugin:<module>|<operation>`): the permission catalogue of the operations it answers, the capabilities
// resolved into grants by operation key, and the scope values the opener reads. Built once with
// the application context from the data files in `access/`; read-only afterwards.
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/uri_schemes.h"
#include "shell/access_glob.h"

namespace tarnlex::shell {

struct PermissionRule {
    std::string identifier;
    std::vector<std::string> allowed;   // operation names of the module
    std::vector<std::string> denied;
    std::optional<std::vector<nlohmann::json>> scope_allow, scope_deny;
};

struct PermissionManifest {
    std::vector<std::string> default_set;   // bare identifiers, or "<manifest>:<set>" in `core`
    std::map<std::string, PermissionRule> permissions;
};

struct ScopeValues {
    std::vector<nlohmann::json> allow, deny;
};

// Where the calling page must come from: the application's own pages, or a remote page whose
// URL the pattern accepts.
struct GrantContext {
    bool local = true;
    std::optional<UrlPattern> remote;
};

struct AccessGrant {
    GrantContext context;
    std::vector<Glob> windows;
    std::vector<Glob> webviews;
    std::optional<std::uint64_t> scope_id;
};

// What an admitted call hands to its operation: the matching grants in order, the command
// scopes they name in the same order, and the module's global scope.
struct AccessDecision {
    std::vector<const AccessGrant*> grants;
    std::vector<const ScopeValues*> command_scopes;
    const ScopeValues* global_scope = nullptr;
};

struct AccessTable {
    std::map<std::string, PermissionManifest, std::less<>> manifests;
    std::map<std::string, std::vector<AccessGrant>, std::less<>> allowed;
    std::map<std::string, std::vector<AccessGrant>, std::less<>> denied;
    std::map<std::uint64_t, ScopeValues> command_scopes;
    std::map<std::string, ScopeValues, std::less<>> global_scopes;

    // The grants for a call of key from the named window and web view with origin, or the
    // refusal "Command <key> not allowed by ACL".
    std::expected<AccessDecision, std::string> check(std::string_view key, std::string_view window,
                                                     std::string_view webview, const platform::CallOrigin& origin) const;
};

// One rule a reference stands for, with the manifest that holds it.
struct ExpandedRule {
    std::string_view manifest;
    const PermissionRule* rule;
};
// The permission rules a manifest's set or permission stands for, sets expanded in place.
Fallible<std::vector<ExpandedRule>> expand_permission(const AccessTable& table, std::string_view manifest,
                                                      std::string_view identifier);

// Parses the catalogue and the capabilities (the texts of `access/permissions.json` and
// `access/capabilities.json`) and resolves them into the table.
Fallible<AccessTable> build_access_table(std::string_view catalogue_json, std::string_view capabilities_json);
// The table of this application, from the catalogue and capabilities compiled in.
Fallible<AccessTable> build_access_table();

// The module name of an operation key ("window" for "plugin:window|close"), empty when the key
// is not of that form.
std::string_view module_of_key(std::string_view key);

}  // namespace tarnlex::shell
