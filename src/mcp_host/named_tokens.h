#pragma once
// Named bearer tokens of the endpoint: minted once, shown once, kept only as their SHA-256.
// Each may be narrowed to workspaces and client addresses; a revoked token is deleted.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::mcp_host {

using StringList = std::vector<std::string>;

struct McpTokenInfo {
    std::string id;
    std::string name;
    std::optional<StringList> scope_workspace_ids;  // none: every workspace
    std::optional<StringList> ip_allowlist;         // none: no limit
    std::string created_at;
    std::optional<std::string> last_used_at;
    bool revoked = false;
};

// The creation's answer: the one time the plain token leaves the application.
struct CreatedMcpToken : McpTokenInfo {
    std::string token;
};

// camelCase keys in the order id, name, scopeWorkspaceIds, ipAllowlist, createdAt, lastUsedAt,
// revoked (and token for a creation).
nlohmann::ordered_json to_json(const McpTokenInfo& info);
nlohmann::ordered_json to_json(const CreatedMcpToken& created);

// A stored list column: NULL, or text that is not a JSON array of strings, reads as none.
std::optional<StringList> decode_string_list(const std::optional<std::string>& column);
// Trimmed, blanks dropped, sorted by bytes, duplicates removed; an empty result is none.
std::optional<StringList> normalize_list(const std::optional<StringList>& list);

// 32 random bytes as base64url without padding (43 characters).
Fallible<std::string> new_token_text();

// Mints a token; "token 名称不能为空" (invalid input) for a blank name.
Fallible<CreatedMcpToken> create_token(database::Database& db, std::string_view name,
                                       const std::optional<StringList>& scope_workspace_ids,
                                       const std::optional<StringList>& ip_allowlist);
// Every token, newest first, never with its plain text.
Fallible<std::vector<McpTokenInfo>> list_tokens(database::Database& db);
// An id that matches nothing is no error.
Fallible<void> delete_token(database::Database& db, std::string_view id);
// The token whose plain text this is, revoked or not; none when no row holds it.
Fallible<std::optional<McpTokenInfo>> find_token_of_text(database::Database& db, std::string_view token);
// No call passes the token any more; its row (name, scope, addresses) stays, so a successor can
// be minted in its image, until it is deleted.
Fallible<void> revoke_token(database::Database& db, std::string_view id);

}  // namespace tarnlex::mcp_host
