#pragma once
// The named token of each integration. Minting comes in two halves around the write of the
// client's entry: the new token is created first, and the older tokens of the name are retired
// only after the entry holding the new one was written, so a failed attempt leaves a working
// integration working (and takes its own new token back).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "mcp_host/named_tokens.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::integration {

using StringList = std::vector<std::string>;

// The caller's name trimmed, or the client's default when absent or blank.
std::string token_name_of(const std::optional<std::string>& token_name, std::string_view default_name);

// Deletes the live tokens of exactly the new token's name other than the new token; the count.
Fallible<std::size_t> retire_older_tokens(database::Database& db, const mcp_host::CreatedMcpToken& minted);
// Takes a minted token back after its entry could not be written; failures are only logged.
void withdraw_token(database::Database& db, const mcp_host::CreatedMcpToken& minted);
// Deletes every token of exactly this name, revoked or not; failures are skipped. The count.
std::size_t revoke_named_tokens(database::Database& db, std::string_view name);

}  // namespace tarnlex::integration
