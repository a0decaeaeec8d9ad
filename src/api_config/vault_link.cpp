/*
 * Gives a login one entry in the shared credential vault, named by tool and e-mail, and moves
 * credential texts in and out of it. Lookup, store and offer all go through vault_key first, so a
 * login without a usable e-mail is left out of the vault. Offering compares the stored text with
 * the new one by credential_freshness while it holds the write lock; storing skips the comparison.
 * A failed lock or write ends as a log line, since neither function has a result to report it in.
 */
#include "api_config/vault_link.h"

#include <nlohmann/json.hpp>

#include "api_config/api_profile.h"
#include "core/agent_tools.h"
#include "core/json_utils.h"
#include "core/log.h"
#include "core/jwt.h"
#include "core/text.h"
#include "secrets/oauth_vault.h"

namespace tarnlex::api_config {
namespace {

std::optional<std::int64_t> integer_at(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return std::nullopt;
    // The library counts unsigned numbers as integers too. Without this test 9223372036854775808
    // would convert to the lowest negative value and make its credentials look the oldest.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return it->get<std::int64_t>();
}

void log_write_failure(const std::string& key, const std::string& error) {
    core::log::warn(kLogTarget, "[凭据共享库] 写入 {} 失败（退回本地快照）: {}", key, error);
}

}  // namespace

std::optional<std::string> vault_key(std::string_view tool_id, const std::optional<std::string>& email) {
    if (!email) return std::nullopt;
    const std::string trimmed = core::trim(*email);
    if (trimmed.empty()) return std::nullopt;
    // Spellings of one e-mail that differ in case or outer blanks meet in one entry, while the
    // tool id keeps two tools under the same e-mail apart.
    return std::string(tool_id) + ":" + core::unicode_lower(trimmed);
}

std::optional<std::int64_t> credential_freshness(std::string_view tool_id, std::string_view credentials) {
    auto doc = core::parse_json(credentials);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    if (tool_id == kClaudeCode) {
        auto oauth = doc.find("claudeAiOauth");
        // integer_at turns away a value that is not an object, so this branch needs no type check
        // of its own. Stamps of the two tools are never compared with each other, because the
        // vault key includes the tool.
        return oauth == doc.end() ? std::nullopt : integer_at(*oauth, "expiresAt");
    }
    if (tool_id == core::kCodex) {
        auto tokens = doc.find("tokens");
        if (tokens == doc.end() || !tokens->is_object()) return std::nullopt;
        auto id_token = tokens->find("id_token");
        if (id_token == tokens->end() || !id_token->is_string()) return std::nullopt;
        return core::jwt_exp(id_token->get<std::string>());
    }
    return std::nullopt;
}

std::optional<std::string> vault_lookup_credentials(std::string_view tool_id, const std::optional<std::string>& email) {
    auto key = vault_key(tool_id, email);
    if (!key) return std::nullopt;
    auto entry = secrets::lookup_entry(*key);
    if (!entry) return std::nullopt;
    return entry->credentials;
}

void store_credentials_in_vault(std::string_view tool_id, const std::optional<std::string>& email,
                                std::string_view credentials, bool caller_holds_lock) {
    auto key = vault_key(tool_id, email);
    if (!key) return;
    // Declared outside the block so that it lives until the function returns; inside, the lock
    // would be gone before the upsert.
    std::optional<secrets::VaultWriteLock> lock;
    if (!caller_holds_lock) {
        auto taken = secrets::acquire_write_lock();
        if (!taken) return log_write_failure(*key, taken.error().display());
        lock = std::move(*taken);
    }
    if (auto w = secrets::upsert_entry(*key, credentials, email); !w) log_write_failure(*key, w.error().display());
}

void offer_credentials_to_vault(std::string_view tool_id, const std::optional<std::string>& email,
                                std::string_view credentials) {
    auto key = vault_key(tool_id, email);
    if (!key) return;
    // A vault that is not initialised is an empty vault nobody can write to.
    if (!secrets::current()) return;
    // Taken before the lookup, so that comparing and writing are one step. Otherwise a fresher
    // text stored in between by another holder of this lock could be overwritten with an older
    // one.
    auto lock = secrets::acquire_write_lock();
    if (!lock) return log_write_failure(*key, lock.error().display());
    auto stored = secrets::lookup_entry(*key);
    auto stamp = [tool = std::string(tool_id)](std::string_view text) { return credential_freshness(tool, text); };
    const std::optional<std::string> stored_text = stored ? std::optional<std::string>(stored->credentials) : std::nullopt;
    if (!secrets::should_replace(stored_text, credentials, stamp)) return;
    if (auto w = secrets::upsert_entry(*key, credentials, email); !w) return log_write_failure(*key, w.error().display());
    core::log::info(kLogTarget, "[凭据共享库] 已用更新鲜的凭据更新 {}", *key);
}

}  // namespace tarnlex::api_config
