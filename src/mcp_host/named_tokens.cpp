#include "mcp_host/named_tokens.h"

#include <algorithm>

#include "core/json_utils.h"
#include "core/strict_base64.h"
#include "core/text.h"
#include "core/uuid.h"
#include "database/database.h"
#include "mcp_host/limits.h"
#include "secrets/aes_gcm.h"
#include "secrets/digest.h"

namespace tarnlex::mcp_host {
namespace {

nlohmann::json list_json(const std::optional<StringList>& list) {
    return list ? nlohmann::json(*list) : nlohmann::json(nullptr);
}

std::optional<std::string> list_column(const std::optional<StringList>& list) {
    if (!list) return std::nullopt;
    return core::dump_json(nlohmann::json(*list));
}

Result<McpTokenInfo> token_row(const database::sql::Statement& row) {
    McpTokenInfo info;
    info.id = TRY(row.get_text(0));
    info.name = TRY(row.get_text(1));
    info.scope_workspace_ids = decode_string_list(TRY(row.get_optional_text(2)));
    info.ip_allowlist = decode_string_list(TRY(row.get_optional_text(3)));
    info.created_at = TRY(row.get_text(4));
    info.last_used_at = TRY(row.get_optional_text(5));
    info.revoked = TRY(row.get_bool(6));
    return info;
}

}  // namespace

nlohmann::ordered_json to_json(const McpTokenInfo& info) {
    nlohmann::ordered_json out;
    out["id"] = info.id;
    out["name"] = info.name;
    out["scopeWorkspaceIds"] = list_json(info.scope_workspace_ids);
    out["ipAllowlist"] = list_json(info.ip_allowlist);
    out["createdAt"] = info.created_at;
    out["lastUsedAt"] = info.last_used_at ? nlohmann::json(*info.last_used_at) : nlohmann::json(nullptr);
    out["revoked"] = info.revoked;
    return out;
}

nlohmann::ordered_json to_json(const CreatedMcpToken& created) {
    auto out = to_json(created.info);
    out["token"] = created.token;
    return out;
}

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

std::optional<StringList> normalize_list(const std::optional<StringList>& list) {
    if (!list) return std::nullopt;
    StringList out;
    for (const auto& item : *list)
        if (auto trimmed = core::trim_unicode(item); !trimmed.empty()) out.push_back(std::move(trimmed));
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    if (out.empty()) return std::nullopt;
    return out;
}

Result<std::string> new_token_text() {
    auto bytes = secrets::random_bytes(limits::kTokenBytes);
    if (!bytes) return std::unexpected(AppError::custom(bytes.error()));
    return core::base64::encode_url(*bytes);
}

Result<CreatedMcpToken> create_token(database::Database& db, std::string_view name,
                                     const std::optional<StringList>& scope_workspace_ids,
                                     const std::optional<StringList>& ip_allowlist) {
    const auto trimmed = core::trim_unicode(name);
    if (trimmed.empty()) return std::unexpected(AppError::invalid_input("token 名称不能为空"));
    CreatedMcpToken created;
    created.info.name = trimmed;
    created.info.scope_workspace_ids = normalize_list(scope_workspace_ids);
    created.info.ip_allowlist = normalize_list(ip_allowlist);
    created.token = TRY(new_token_text());
    created.info.id = TRY(core::new_uuid_v4());
    {
        auto guard = TRY(database::lock_conn(db.main()));
        TRY(guard->execute(
            "INSERT INTO mcp_tokens (id, name, token_hash, scope_workspace_ids, ip_allowlist) VALUES (?1, ?2, ?3, ?4, ?5)",
            created.info.id, created.info.name, secrets::sha256_hex(created.token),
            list_column(created.info.scope_workspace_ids), list_column(created.info.ip_allowlist)));
    }
    auto guard = TRY(database::lock_conn(db.main()));
    auto stmt = TRY(guard->prepare("SELECT created_at FROM mcp_tokens WHERE id = ?1"));
    TRY(stmt.bind_all(created.info.id));
    if (!TRY(stmt.step())) return std::unexpected(AppError::database("mcp_tokens row vanished after insert"));
    created.info.created_at = TRY(stmt.get_text(0));
    return created;
}

Result<std::vector<McpTokenInfo>> list_tokens(database::Database& db) {
    auto guard = TRY(database::lock_conn(db.main()));
    auto stmt = TRY(guard->prepare("SELECT id, name, scope_workspace_ids, ip_allowlist, created_at, last_used_at, revoked "
                                   "FROM mcp_tokens ORDER BY created_at DESC, rowid DESC"));
    std::vector<McpTokenInfo> out;
    while (TRY(stmt.step())) out.push_back(TRY(token_row(stmt)));
    return out;
}

Result<void> delete_token(database::Database& db, std::string_view id) {
    auto guard = TRY(database::lock_conn(db.main()));
    TRY(guard->execute("DELETE FROM mcp_tokens WHERE id = ?1", id));
    return {};
}

}  // namespace tarnlex::mcp_host
