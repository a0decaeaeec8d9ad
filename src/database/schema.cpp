#include "database/schema.h"

#include <algorithm>
#include <array>

#include "core/log.h"
#include "database/limits.h"

namespace tarnlex::database::schema {

namespace {

// Every table name the schema has ever had; the only names add_column_if_missing accepts.
constexpr std::array<std::string_view, 30> kKnownTables{
    "sessions", "recent_projects", "snippets", "settings", "api_profiles", "app_config",
    "cli_tools", "tool_install_history", "message_archive", "project_memories",
    "session_checkpoints", "notification_configs", "voice_history", "remote_audit_log",
    "paired_devices", "project_tasks", "project_task_ui_state", "remote_hosts", "mcp_tokens",
    "mcp_audit_log", "pet_memory", "monthly_usage_snapshot", "profile_rotation_config",
    "profile_health", "rotation_log", "quota_account_state", "quota_notify_log",
    "codex_approval_rules",
    // Transient names of rebuilds.
    "recent_projects_new", "sqlite_sequence"};

bool is_identifier(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_';
    });
}

// Runs fn inside one transaction that commits only if fn succeeded.
template <class Fn>
Result<void> in_transaction(sql::Connection& conn, Fn&& fn) {
    TRY(conn.exec("BEGIN IMMEDIATE"));
    auto result = fn();
    if (!result) {
        (void)conn.exec("ROLLBACK");
        return result;
    }
    if (auto committed = conn.exec("COMMIT"); !committed) {
        (void)conn.exec("ROLLBACK");
        return committed;
    }
    return {};
}

}  // namespace

Result<std::int32_t> read_user_version(sql::Connection& conn) {
    auto stmt = TRY(conn.prepare("PRAGMA user_version"));
    if (!TRY(stmt.step())) return std::unexpected(AppError::database("Query returned no rows"));
    const std::int64_t v = TRY(stmt.get_i64(0));
    return static_cast<std::int32_t>(v);
}

Result<void> write_user_version(sql::Connection& conn, std::int32_t version) {
    // A pragma takes no bound parameters; the value is a number this program formats.
    return conn.exec(fmt::format("PRAGMA user_version = {}", version));
}

Result<void> add_column_if_missing(sql::Connection& conn, std::string_view table, std::string_view column,
                                   std::string_view declaration) {
    if (std::find(kKnownTables.begin(), kKnownTables.end(), table) == kKnownTables.end() ||
        !is_identifier(column))
        return std::unexpected(AppError::invalid_input(fmt::format("未知的表或列名: {}.{}", table, column)));
    // The lookup never fails the step: a failed read counts as "column absent" and the ALTER decides.
    if (auto stmt = conn.prepare("SELECT name FROM pragma_table_info(?1)")) {
        if (stmt->bind(1, table)) {
            while (true) {
                auto row = stmt->step();
                if (!row || !*row) break;
                auto name = stmt->get_text(0);
                if (name && *name == column) return {};
            }
        }
    }
    return conn.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, declaration));
}

Result<void> refuse_if_newer(sql::Connection& conn) {
    const std::int32_t v = TRY(read_user_version(conn));
    if (v > limits::kSchemaVersion)
        return std::unexpected(AppError::custom(
            fmt::format("数据库版本({})高于应用支持的版本({}), 请升级应用", v, limits::kSchemaVersion)));
    return {};
}

Result<void> migrate_to(sql::Connection& conn, std::int32_t target) {
    TRY(refuse_if_newer(conn));
    std::int32_t v = TRY(read_user_version(conn));
    target = std::min(target, limits::kSchemaVersion);
    while (true) {
        if (v >= target) {
            if (v == limits::kSchemaVersion) core::log::info(kLogTarget, "数据库迁移完成, 当前版本: {}", v);
            return {};
        }
        if (v < 0) return std::unexpected(AppError::custom(fmt::format("未知的数据库版本: {}", v)));
        core::log::info(kLogTarget, "{}", step_label(v));
        // The step and its version bump commit together, so a crash never leaves a half-run step.
        TRY(in_transaction(conn, [&]() -> Result<void> {
            TRY(run_step(conn, v));
            return write_user_version(conn, v + 1);
        }));
        v = TRY(read_user_version(conn));
    }
}

}  // namespace tarnlex::database::schema

namespace tarnlex::database {

Result<void> migrate_schema(sql::Connection& conn) { return schema::migrate_to(conn, limits::kSchemaVersion); }

}  // namespace tarnlex::database
