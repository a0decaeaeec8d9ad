/*
 * Reads and writes the rows of api_profiles. Profile lookups run through query on a read
 * connection, while writes lock the main one. API keys are encrypted before a write takes that
 * lock, so a failed encryption changes nothing and does not hold up other users of the connection.
 * Updates and deletes report whether a row matched, leaving it to the caller to treat a missing
 * profile as an error.
 */
#include "api_config/profile_store.h"

#include "api_config/api_profile_fields.h"
#include "core/log.h"
#include "core/uuid.h"
#include "database/database.h"
#include "database/settings.h"
#include "secrets/local_crypto.h"

namespace tarnlex::api_config {
using database::sql::Statement;

namespace {

// An empty or NULL workspace reads as "local" everywhere.
constexpr std::string_view kWorkspaceExpr = "COALESCE(NULLIF(workspace_id, ''), 'local')";

// Runs a select whose clause starts at FROM; the columns follow from Row. The values bind in order
// to ?1, ?2 and so on. One row that cannot be read fails the whole call, so callers do not get a
// partial list. The statement is declared after the guard and is therefore destroyed before the
// connection is released.
template <class Row = ApiProfile, class... A>
Result<std::vector<Row>> query(Database& db, std::string_view clause, const A&... values) {
    auto guard = TRY(database::lock_read_conn(db.read()));
    // The listings run at every look of the settings and every agent's call: prepared once.
    auto st = TRY(guard->prepare_cached(database::sql::select<Row>(clause)));
    TRY(st->bind_all(values...));
    std::vector<Row> out;
    while (TRY(st->step())) out.push_back(TRY(database::sql::read_row<Row>(*st)));
    return out;
}

// Here ?1 is the tool and ?2 the workspace. The workspace must be passed as "local", not as "",
// because the expression turns an empty column into 'local' and so never equals "".
std::string for_tool_clause() {
    return fmt::format("FROM api_profiles WHERE tool_id = ?1 AND {} = ?2 ORDER BY created_at ASC", kWorkspaceExpr);
}

// No match is a success holding an empty optional. If several rows match, the first is returned
// and the rest are dropped.
template <class... A>
Result<std::optional<ApiProfile>> query_one(Database& db, std::string_view clause, const A&... values) {
    auto rows = TRY(query(db, clause, values...));
    if (rows.empty()) return std::optional<ApiProfile>();
    return std::optional<ApiProfile>(std::move(rows.front()));
}

std::int64_t flag(bool b) { return b ? 1 : 0; }

}  // namespace

// A NULL column is handled as empty text, not as an error.
Result<std::string> opened_api_key(const Statement& row, int column) {
    auto stored = TRY(row.get_optional_text(column));
    return secrets::decrypt_or_empty(stored.value_or(""));
}

Result<std::vector<ApiProfile>> list_all_profiles(Database& db) {
    return query(db, "FROM api_profiles ORDER BY workspace_id ASC, tool_id ASC, created_at ASC");
}

Result<std::vector<ApiProfile>> list_profiles_for_tool(Database& db, std::string_view workspace_id,
                                                       std::string_view tool_id) {
    // The arguments are in the reverse order of this function's parameters, to fit the clause.
    // Both are string views, so a swap would compile and simply match the wrong columns.
    return query(db, for_tool_clause(), tool_id, workspace_id);
}

// Uses the same clause as list_profiles_for_tool, so the two must select alike; only the row type
// differs.
Result<std::vector<ProfileHead>> list_profile_heads_for_tool(Database& db, std::string_view workspace_id,
                                                             std::string_view tool_id) {
    return query<ProfileHead>(db, for_tool_clause(), tool_id, workspace_id);
}

Result<std::vector<ApiProfile>> list_claude_profiles(Database& db) {
    return list_profiles_for_tool(db, kLocalWorkspace, kClaudeCode);
}

Result<std::optional<ApiProfile>> get_profile(Database& db, std::string_view id) {
    return query_one(db, "FROM api_profiles WHERE id = ?1", id);
}

// Relies on set_active_profile to keep at most one profile active for a tool and workspace.
Result<std::optional<ApiProfile>> active_profile_for_tool(Database& db, std::string_view tool_id,
                                                          std::string_view workspace_id) {
    return query_one(db, fmt::format("FROM api_profiles WHERE is_active = 1 AND tool_id = ?1 AND {} = ?2", kWorkspaceExpr),
                     tool_id, workspace_id);
}

Result<std::optional<ApiProfile>> get_active_claude_profile(Database& db) {
    return active_profile_for_tool(db, kClaudeCode, kLocalWorkspace);
}

Result<void> insert_profile(Database& db, const NewProfile& p) {
    const auto key = TRY(secrets::encrypt_for_storage(p.api_key));
    // Only a missing workspace is replaced here. An empty one is stored as it is and read as local
    // through kWorkspaceExpr.
    const std::string workspace = p.workspace_id.value_or(std::string(kLocalWorkspace));
    auto guard = TRY(database::lock_conn(db.main()));
    TRY(guard->execute(
        "INSERT INTO api_profiles (id, name, provider, api_key, base_url, tool_id, model, use_proxy, key_auth_type, "
        "auth_type, oauth_payload, workspace_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
        p.id, p.name, p.provider, key, p.base_url, p.tool_id, p.model, flag(p.use_proxy), p.key_auth_type, p.auth_type,
        p.oauth_payload, workspace));
    return {};
}

Result<bool> update_profile_basic(Database& db, const ProfileEdit& e) {
    const auto key = TRY(secrets::encrypt_for_storage(e.api_key));
    auto guard = TRY(database::lock_conn(db.main()));
    auto changed = TRY(guard->execute(
        "UPDATE api_profiles SET name=?1, provider=?2, api_key=?3, base_url=?4, model=?5, use_proxy=?6, "
        "key_auth_type=?7, updated_at=datetime('now','localtime') WHERE id=?8",
        e.name, e.provider, key, e.base_url, e.model, flag(e.use_proxy), e.key_auth_type, e.id));
    // SQLite counts matched rows even when the values stay the same, so false means that no row
    // has this id.
    return changed > 0;
}

Result<bool> update_profile_full(Database& db, const ProfileEdit& e, std::string_view auth_type,
                                 const PayloadChange& payload) {
    const auto key = TRY(secrets::encrypt_for_storage(e.api_key));
    auto guard = TRY(database::lock_conn(db.main()));
    std::int64_t changed = 0;
    // No payload change means the column is left out of the statement and the stored login
    // survives; otherwise the column is overwritten with what the change holds.
    if (!payload) {
        changed = TRY(guard->execute(
            "UPDATE api_profiles SET name=?1, provider=?2, api_key=?3, base_url=?4, model=?5, use_proxy=?6, "
            "key_auth_type=?7, auth_type=?8, updated_at=datetime('now','localtime') WHERE id=?9",
            e.name, e.provider, key, e.base_url, e.model, flag(e.use_proxy), e.key_auth_type, auth_type, e.id));
    } else {
        changed = TRY(guard->execute(
            "UPDATE api_profiles SET name=?1, provider=?2, api_key=?3, base_url=?4, model=?5, use_proxy=?6, "
            "key_auth_type=?7, auth_type=?8, oauth_payload=?9, updated_at=datetime('now','localtime') WHERE id=?10",
            e.name, e.provider, key, e.base_url, e.model, flag(e.use_proxy), e.key_auth_type, auth_type, *payload, e.id));
    }
    return changed > 0;
}

Result<bool> delete_profile_row(Database& db, std::string_view id) {
    auto guard = TRY(database::lock_conn(db.main()));
    return TRY(guard->execute("DELETE FROM api_profiles WHERE id = ?1", id)) > 0;
}

// Clears the active flag for the tool and workspace, then sets it on one profile, in one
// transaction so that other connections do not see the state in between. Without a profile_id,
// none stays active. The second update goes by id alone, so the caller must pass a profile of this
// same tool and workspace.
Result<void> set_active_profile(Database& db, std::string_view workspace_id, std::string_view tool_id,
                                const std::optional<std::string>& profile_id) {
    auto guard = TRY(database::lock_conn(db.main()));
    auto& conn = guard.conn();
    TRY(conn.exec("BEGIN DEFERRED"));
    // In a lambda, a failing TRY leaves only the lambda, so the rollback below still runs.
    auto body = [&]() -> Result<void> {
        TRY(conn.execute(fmt::format("UPDATE api_profiles SET is_active = 0 WHERE tool_id = ?1 AND {} = ?2", kWorkspaceExpr),
                         tool_id, workspace_id));
        if (profile_id)
            TRY(conn.execute("UPDATE api_profiles SET is_active = 1, updated_at = datetime('now', 'localtime') WHERE id = ?1",
                             *profile_id));
        return conn.exec("COMMIT");
    };
    auto done = body();
    // SQLite ends the transaction itself on some errors, and a ROLLBACK would then fail, hence the
    // check. Its own result is dropped so that the caller gets the first error.
    if (!done && conn.in_transaction()) (void)conn.exec("ROLLBACK");
    return done;
}

// Missing text and anything but an exact, case-sensitive match of the two known types become
// kAuthAuto.
std::string normalize_key_auth_type(const std::optional<std::string>& text) {
    if (text && (*text == kAuthApiKey || *text == kAuthToken)) return *text;
    return std::string(kAuthAuto);
}

bool oauth_profile_use_proxy_default(Database& db) {
    auto on = tool_proxy_switch(db, kClaudeCode);
    if (!on) {
        core::log::warn(kLogTarget, "读取全局代理设置失败，新建 OAuth 档案按不使用代理处理: {}", on.error().display());
        return false;
    }
    return *on;
}

// The setting's key ends in the tool id, as in "network.proxy.gemini". Only the exact text "true"
// means on; an absent setting is off, while a failed read is an error.
Result<bool> tool_proxy_switch(Database& db, std::string_view tool_id) {
    const auto settings = TRY(database::get_all_settings(db, db.main()));
    const std::string key = "network.proxy." + std::string(tool_id);
    for (const auto& [k, v] : settings)
        if (k == key) return v == "true";
    return false;
}

Result<std::string> new_profile_id() { return core::new_uuid_v4(); }

}  // namespace tarnlex::api_config
