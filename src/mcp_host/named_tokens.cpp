/*
 * Keeps the named tokens of the mcp_tokens table: creates, lists, finds, revokes and deletes them.
 * The plain token leaves create_token in its return value and is not written; the table holds its
 * SHA-256, and a presented token is found by hashing it the same way. The fields_of tuples
 * describe a record once, for both the SQL reads and the JSON form. Each database function locks
 * the main connection itself, and its first failing step returns the error to the caller.
 */
#include "mcp_host/named_tokens.h"

#include <algorithm>

#include "core/json_utils.h"
#include "core/record_type_of.h"
#include "core/strict_base64.h"
#include "core/text.h"
#include "core/uuid.h"
#include "database/database.h"
#include "database/row_fields.h"
#include "mcp_host/limits.h"
#include "secrets/aes_gcm.h"
#include "secrets/digest.h"

namespace tarnlex::mcp_host {
namespace {

// No list becomes SQL NULL, which decode_string_list reads back as no list; a present one becomes
// a JSON array in text.
std::optional<std::string> list_column(const std::optional<StringList>& list) {
    if (!list) return std::nullopt;
    return core::dump_json(nlohmann::json(*list));
}

// Failing to read the column is an error; text that is not a list of strings is not, and gives no
// list.
Result<std::optional<StringList>> list_of_column(const database::sql::Statement& row, int column) {
    return decode_string_list(TRY(row.get_optional_text(column)));
}

}  // namespace

// The row and the JSON form, whose keys are in camel case.
constexpr auto fields_of(const McpTokenInfo*) {
    using T = McpTokenInfo;
    using database::sql::column;
    // The first name is the JSON key, and from() gives the SQL column where the two differ. The
    // token hash is not listed, so it gets into no record.
    return std::tuple{column("id", &T::id), column("name", &T::name),
                      column("scopeWorkspaceIds", &T::scope_workspace_ids).from("scope_workspace_ids").read_with<list_of_column>(),
                      column("ipAllowlist", &T::ip_allowlist).from("ip_allowlist").read_with<list_of_column>(),
                      column("createdAt", &T::created_at).from("created_at"),
                      column("lastUsedAt", &T::last_used_at).from("last_used_at"), column("revoked", &T::revoked)};
}

// A creation is the token's record with the plain token last.
constexpr auto fields_of(const CreatedMcpToken*) {
    // The null pointer just selects the overload. The token is a field and not a column, because
    // the table has none to read it from.
    return std::tuple_cat(fields_of(static_cast<const McpTokenInfo*>(nullptr)),
                          std::tuple{core::field("token", &CreatedMcpToken::token)});
}

core::RecordType record_type(const McpTokenInfo*) { return core::record_type_of<McpTokenInfo>("McpTokenInfo"); }
core::RecordType record_type(const CreatedMcpToken*) {
    return core::record_type_of<CreatedMcpToken>("CreatedMcpToken");
}
nlohmann::ordered_json to_json(const McpTokenInfo& info) { return core::record_json(info); }
nlohmann::ordered_json to_json(const CreatedMcpToken& created) { return core::record_json(created); }

// All or nothing: ["a","b"] gives both, while ["a",1], malformed text and NULL give no list. An
// empty array gives an empty list, which is a different result.
std::optional<StringList> decode_string_list(const std::optional<std::string>& column) {
    if (!column) return std::nullopt;
    auto value = core::parse_json(*column);
    if (!value.is_array()) return std::nullopt;
    StringList out;
    for (const auto& item : value) {
        if (!item.is_string()) return std::nullopt;
        out.push_back(item.get<std::string>());
    }
    return out;
}

// Trims, drops blanks, sorts and removes repeats: " b", "a", "b " and "" become "a", "b". A list
// with nothing left turns into no list, so an empty one is never stored by create_token.
std::optional<StringList> normalize_list(const std::optional<StringList>& list) {
    if (!list) return std::nullopt;
    StringList out;
    for (const auto& item : *list)
        if (auto trimmed = core::trim_unicode(item); !trimmed.empty()) out.push_back(std::move(trimmed));
    // unique removes neighbouring repeats only, so the sort has to come first.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    if (out.empty()) return std::nullopt;
    return out;
}

// Base64url uses letters, digits, "-" and "_", so the text can go into a header unescaped. If the
// random source fails, its error is returned and no token is made.
Fallible<std::string> new_token_text() { return core::base64::encode_url(TRY_MSG(secrets::random_bytes(limits::kTokenBytes))); }

// The name is checked before anything is generated or written. The record returned carries the
// trimmed name and normalized lists, the same values that are stored. Its token must be shown or
// kept by the caller now, as it cannot be recovered from the hash.
Fallible<CreatedMcpToken> create_token(database::Database& db, std::string_view name,
                                       const std::optional<StringList>& scope_workspace_ids,
                                       const std::optional<StringList>& ip_allowlist) {
    const auto trimmed = core::trim_unicode(name);
    if (trimmed.empty()) return std::unexpected(AppError::invalid_input("token 名称不能为空").display());
    CreatedMcpToken created;
    created.name = trimmed;
    created.scope_workspace_ids = normalize_list(scope_workspace_ids);
    created.ip_allowlist = normalize_list(ip_allowlist);
    created.token = TRY(new_token_text());
    created.id = TRY_MSG(core::new_uuid_v4());
    {
        // The inner block gives the connection back before the second lock_conn below asks for it.
        auto guard = TRY_MSG(database::lock_conn(db.main()));
        TRY_MSG(guard->execute(
            "INSERT INTO mcp_tokens (id, name, token_hash, scope_workspace_ids, ip_allowlist) VALUES (?1, ?2, ?3, ?4, ?5)",
            created.id, created.name, secrets::sha256_hex(created.token),
            list_column(created.scope_workspace_ids), list_column(created.ip_allowlist)));
    }
    auto guard = TRY_MSG(database::lock_conn(db.main()));
    // The INSERT leaves created_at to the table, so it is read back. The lock was free in between,
    // and a row deleted in that gap gives the error below.
    auto stmt = TRY_MSG(guard->prepare("SELECT created_at FROM mcp_tokens WHERE id = ?1"));
    TRY_MSG(stmt.bind_all(created.id));
    if (!TRY_MSG(stmt.step())) return std::unexpected(AppError::database("mcp_tokens row vanished after insert").display());
    created.created_at = TRY_MSG(stmt.get_text(0));
    return created;
}

Fallible<std::vector<McpTokenInfo>> list_tokens(database::Database& db) {
    auto guard = TRY_MSG(database::lock_conn(db.main()));
    // Newest first; rowid settles the order of tokens with the same created_at.
    auto stmt = TRY_MSG(guard->prepare(database::sql::select<McpTokenInfo>("FROM mcp_tokens ORDER BY created_at DESC, rowid DESC")));
    std::vector<McpTokenInfo> out;
    while (TRY_MSG(stmt.step())) out.push_back(TRY_MSG(database::sql::read_row<McpTokenInfo>(stmt)));
    return out;
}

// An id with no row deletes nothing and still succeeds.
Fallible<void> delete_token(database::Database& db, std::string_view id) {
    auto guard = TRY_MSG(database::lock_conn(db.main()));
    TRY_MSG(guard->execute("DELETE FROM mcp_tokens WHERE id = ?1", id));
    return {};
}

// A revoked token is found too, with its revoked field set, so the caller has to look at that. An
// unknown token is an empty optional, apart from a database error. last_used_at is not changed
// here.
Fallible<std::optional<McpTokenInfo>> find_token_of_text(database::Database& db, std::string_view token) {
    auto guard = TRY_MSG(database::lock_conn(db.main()));
    auto stmt = TRY_MSG(guard->prepare(database::sql::select<McpTokenInfo>("FROM mcp_tokens WHERE token_hash = ?1")));
    TRY_MSG(stmt.bind_all(secrets::sha256_hex(token)));
    if (!TRY_MSG(stmt.step())) return std::optional<McpTokenInfo>();
    return std::optional<McpTokenInfo>(TRY_MSG(database::sql::read_row<McpTokenInfo>(stmt)));
}

// The row stays, so the token is still listed, now as revoked. Revoking it again, or an unknown
// id, succeeds as well.
Fallible<void> revoke_token(database::Database& db, std::string_view id) {
    auto guard = TRY_MSG(database::lock_conn(db.main()));
    TRY_MSG(guard->execute("UPDATE mcp_tokens SET revoked = 1 WHERE id = ?1", id));
    return {};
}

}  // namespace tarnlex::mcp_host
