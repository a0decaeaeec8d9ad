/*
 * Chooses a token's name and deletes tokens by name or id; the functions keep no state, and differ
 * in whether a failure is returned, logged or skipped.
 */
#include "integration/tokens.h"

#include "core/log.h"
#include "core/text.h"

namespace tarnlex::integration {

std::string token_name_of(const std::optional<std::string>& token_name, std::string_view default_name) {
    if (token_name) {
        auto trimmed = core::trim(*token_name);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return std::string(default_name);
}

Fallible<std::size_t> retire_older_tokens(database::Database& db, const mcp_host::CreatedMcpToken& minted) {
    std::size_t deleted = 0;
    for (const auto& token : TRY(mcp_host::list_tokens(db))) {
        // With three live tokens of one name, the new one included, two are deleted; revoked ones
        // stay. A failed deletion ends the loop with its error, without undoing earlier ones here.
        if (token.revoked || token.name != minted.name || token.id == minted.id) continue;
        TRY(mcp_host::delete_token(db, token.id));
        ++deleted;
    }
    return deleted;
}

void withdraw_token(database::Database& db, const mcp_host::CreatedMcpToken& minted) {
    if (auto deleted = mcp_host::delete_token(db, minted.id); !deleted)
        core::log::warn("tarnlex_lib::services::mcp_host", "收回未用上的接入 token 失败: {}", deleted.error());
}

std::size_t revoke_named_tokens(database::Database& db, std::string_view name) {
    auto tokens = mcp_host::list_tokens(db);
    if (!tokens) return 0;
    std::size_t deleted = 0;
    // A failed deletion is neither counted nor allowed to end the loop.
    for (const auto& token : *tokens)
        if (token.name == name && mcp_host::delete_token(db, token.id)) ++deleted;
    return deleted;
}

}  // namespace tarnlex::integration
