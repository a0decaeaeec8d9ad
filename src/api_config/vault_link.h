#pragma once
// The link between OAuth logins and the credential vault all instances share: the account key
// "<tool id>:<e-mail>", the freshness of a credential text, and offering or storing a login.
// Vault trouble never fails a caller: it is logged and each instance keeps its own copy.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnlex::api_config {

// "<tool>:<e-mail trimmed and lower-cased>", none for an absent or blank e-mail.
std::optional<std::string> vault_key(std::string_view tool_id, const std::optional<std::string>& email);
// How fresh a credential text is: claudeAiOauth.expiresAt for Claude Code, the `exp` claim of
// the identity token for Codex, none otherwise or when the text does not carry it.
std::optional<std::int64_t> credential_freshness(std::string_view tool_id, std::string_view credentials);

// The credential text the vault holds for the account, none without key, vault or entry.
std::optional<std::string> vault_lookup_credentials(std::string_view tool_id, const std::optional<std::string>& email);
// Stores the text unconditionally; takes the vault lock unless the caller holds it.
void store_credentials_in_vault(std::string_view tool_id, const std::optional<std::string>& email,
                                std::string_view credentials, bool caller_holds_lock);
// Stores the text only when the vault has no entry for the account or it is strictly fresher.
void offer_credentials_to_vault(std::string_view tool_id, const std::optional<std::string>& email,
                                std::string_view credentials);

}  // namespace tarnlex::api_config
