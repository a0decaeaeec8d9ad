// The 54 steps of the schema chain. Every step is safe to run again on a file where it already
// ran: CREATE ... IF NOT EXISTS, add_column_if_missing, INSERT OR IGNORE, and rewrites that give
// the same result a second time. The driver in schema.cpp wraps each step in a transaction.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_utils.h"
#include "core/log.h"
#include "database/schema.h"

namespace tarnlex::database::schema {

namespace {

using sql::Connection;
using StepFn = Result<void> (*)(Connection&);

// Pasted between string literals, so it has to be a macro holding a literal and cannot be a
// constant. SQLite takes an expression as a column default only inside parentheses, hence the
// outer pair. The value is local time as YYYY-MM-DD HH:MM:SS text, which sorts in clock order when
// compared as text.
#define NOW "(datetime('now', 'localtime'))"

// True when the query answers a row; a failing query counts as no row.
bool has_row(Connection& conn, std::string_view query) {
    // A missing table already makes prepare fail. That is answered as false and not passed on, so
    // a caller cannot tell a failed look from an empty one.
    auto stmt = conn.prepare(query);
    if (!stmt) return false;
    auto row = stmt->step();
    // The first test asks whether the step succeeded, the second whether it reached a row; testing
    // `row` alone would take an empty result for a hit.
    return row && *row;
}

// Lays down the base tables the later steps build on. IF NOT EXISTS leaves a table that is already
// there untouched, whatever its columns, so a column added to this text would reach new files
// only; it needs a step of its own. The seeds use INSERT OR IGNORE on the primary key, so a theme
// already stored as 'light' stays 'light' when the step runs again.
Result<void> step_0(Connection& c) {
    TRY(c.exec(
        "CREATE TABLE IF NOT EXISTS sessions ("
        " id TEXT PRIMARY KEY,"
        " title TEXT NOT NULL DEFAULT '新会话',"
        " project_path TEXT,"
        " is_favorite INTEGER DEFAULT 0,"
        " status TEXT DEFAULT 'closed',"
        " last_message TEXT,"
        " claude_session_id TEXT,"
        " tag TEXT DEFAULT '',"
        " created_at TEXT DEFAULT " NOW ","
        " updated_at TEXT DEFAULT " NOW
        ");"
        "CREATE TABLE IF NOT EXISTS recent_projects ("
        " path TEXT PRIMARY KEY,"
        " last_used TEXT DEFAULT " NOW ","
        " use_count INTEGER DEFAULT 1"
        ");"
        "CREATE TABLE IF NOT EXISTS snippets ("
        " id TEXT PRIMARY KEY,"
        " title TEXT NOT NULL,"
        " content TEXT NOT NULL,"
        " category TEXT DEFAULT '',"
        " use_count INTEGER DEFAULT 0,"
        " created_at TEXT DEFAULT " NOW ","
        " updated_at TEXT DEFAULT " NOW
        ");"
        "CREATE TABLE IF NOT EXISTS settings ("
        " key TEXT PRIMARY KEY,"
        " value TEXT NOT NULL,"
        " updated_at TEXT DEFAULT " NOW
        ");"
        "CREATE TABLE IF NOT EXISTS api_profiles ("
        " id TEXT PRIMARY KEY,"
        " name TEXT NOT NULL,"
        " provider TEXT NOT NULL DEFAULT 'custom',"
        " api_key TEXT DEFAULT '',"
        " base_url TEXT DEFAULT '',"
        " is_active INTEGER DEFAULT 0,"
        " created_at TEXT DEFAULT " NOW ","
        " updated_at TEXT DEFAULT " NOW
        ");"
        "CREATE TABLE IF NOT EXISTS app_config ("
        " key TEXT PRIMARY KEY,"
        " value TEXT NOT NULL,"
        " created_at TEXT NOT NULL DEFAULT " NOW ","
        " updated_at TEXT NOT NULL DEFAULT " NOW
        ");"
        "INSERT OR IGNORE INTO app_config (key, value) VALUES ('theme', 'dark');"
        "INSERT OR IGNORE INTO app_config (key, value) VALUES ('language', 'zh-CN');"
        "INSERT OR IGNORE INTO app_config (key, value) VALUES ('sidebar_collapsed', 'false');"));
    return {};
}

// SQLite has no ADD COLUMN IF NOT EXISTS, and a plain ADD COLUMN fails on a name already there;
// the helper is what lets this step be repeated.
Result<void> step_1(Connection& c) { return add_column_if_missing(c, "sessions", "color", "TEXT DEFAULT ''"); }

// Snippets already stored become non-templates with the text '[]', an empty JSON array, as their
// variables.
Result<void> step_2(Connection& c) {
    TRY(add_column_if_missing(c, "snippets", "is_template", "INTEGER DEFAULT 0"));
    return add_column_if_missing(c, "snippets", "variables", "TEXT DEFAULT '[]'");
}

// SQLite adds a NOT NULL column only with a default that is not NULL. That default also fills the
// rows already there, so every older session is taken as one of 'claude-code'.
Result<void> step_3(Connection& c) {
    TRY(add_column_if_missing(c, "sessions", "provider_id", "TEXT NOT NULL DEFAULT 'claude-code'"));
    return c.exec(
        "CREATE TABLE IF NOT EXISTS cli_tools ("
        " id TEXT PRIMARY KEY,"
        " display_name TEXT NOT NULL,"
        " executable TEXT NOT NULL DEFAULT '',"
        " version TEXT DEFAULT '',"
        " is_enabled INTEGER DEFAULT 1,"
        " detected_at TEXT DEFAULT " NOW ","
        " created_at TEXT DEFAULT " NOW ","
        " updated_at TEXT DEFAULT " NOW
        ");");
}

// AUTOINCREMENT keeps the id of a deleted row from being given again. The index holds the rows of
// one tool together with the newest first, so a tool's history can be read in that order without a
// sort.
Result<void> step_4(Connection& c) {
    return c.exec(
        "CREATE TABLE IF NOT EXISTS tool_install_history ("
        " id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " tool_id TEXT NOT NULL,"
        " version TEXT NOT NULL,"
        " previous_version TEXT,"
        " status TEXT NOT NULL DEFAULT 'success',"
        " npm_package TEXT NOT NULL DEFAULT '',"
        " installed_at TEXT DEFAULT " NOW
        ");"
        "CREATE INDEX IF NOT EXISTS idx_install_history_tool ON tool_install_history(tool_id, installed_at DESC);");
}

// Profiles stored before the column existed are all assigned to 'claude-code'. step_28 builds an
// index on tool_id, so this step has to come before it.
Result<void> step_5(Connection& c) {
    TRY(add_column_if_missing(c, "api_profiles", "tool_id", "TEXT NOT NULL DEFAULT 'claude-code'"));
    return add_column_if_missing(c, "api_profiles", "model", "TEXT DEFAULT ''");
}

// Older sessions read an empty text here, but the column has no NOT NULL, so a later write may
// still store NULL.
Result<void> step_6(Connection& c) { return add_column_if_missing(c, "sessions", "cli_args", "TEXT DEFAULT ''"); }

// The unique index takes in content_hash, so a message whose content changed gets a second row:
// index 3 stored with two different hashes is two rows. step_52 narrows the key to one row per
// index. Run again after that, this step leaves the narrower index alone, since IF NOT EXISTS
// compares the name and not the columns.
Result<void> step_7(Connection& c) {
    return c.exec(
        "CREATE TABLE IF NOT EXISTS message_archive ("
        " id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " session_id TEXT NOT NULL,"
        " project_path TEXT NOT NULL DEFAULT '',"
        " provider_id TEXT NOT NULL DEFAULT 'claude-code',"
        " message_index INTEGER NOT NULL,"
        " role TEXT NOT NULL,"
        " content TEXT NOT NULL,"
        " timestamp TEXT,"
        " content_hash TEXT NOT NULL,"
        " archived_at TEXT DEFAULT " NOW
        ");"
        "CREATE UNIQUE INDEX IF NOT EXISTS idx_archive_unique"
        " ON message_archive(session_id, provider_id, message_index, content_hash);"
        "CREATE INDEX IF NOT EXISTS idx_archive_session ON message_archive(session_id, provider_id);");
}

// Indexes on columns of sessions that filters and sorting use. provider_id comes from step_3, so
// this step cannot be moved ahead of it.
Result<void> step_8(Connection& c) {
    return c.exec(
        "CREATE INDEX IF NOT EXISTS idx_sessions_project ON sessions(project_path);"
        "CREATE INDEX IF NOT EXISTS idx_sessions_provider ON sessions(provider_id);"
        "CREATE INDEX IF NOT EXISTS idx_sessions_status ON sessions(status);"
        "CREATE INDEX IF NOT EXISTS idx_sessions_updated ON sessions(updated_at DESC);");
}

// Sessions already stored start with has_memory 0. The second index begins with project_path and
// goes on with category, so it serves a search for one category within a project, but not one by
// category alone.
Result<void> step_9(Connection& c) {
    TRY(add_column_if_missing(c, "sessions", "has_memory", "INTEGER DEFAULT 0"));
    return c.exec(
        "CREATE TABLE IF NOT EXISTS project_memories ("
        " id TEXT PRIMARY KEY,"
        " project_path TEXT NOT NULL,"
        " title TEXT NOT NULL,"
        " content TEXT NOT NULL,"
        " category TEXT DEFAULT 'general',"
        " tags TEXT DEFAULT '',"
        " source_session_id TEXT,"
        " source_session_title TEXT,"
        " jsonl_path TEXT,"
        " is_auto INTEGER DEFAULT 0,"
        " created_at TEXT DEFAULT " NOW ","
        " updated_at TEXT DEFAULT " NOW
        ");"
        "CREATE INDEX IF NOT EXISTS idx_memories_project ON project_memories(project_path);"
        "CREATE INDEX IF NOT EXISTS idx_memories_category ON project_memories(project_path, category);");
}

// ADD COLUMN does not accept an expression such as NOW as a default on a table with rows, so the
// column starts as NULL and the UPDATE fills it from detected_at. Only NULLs are filled: a later
// detection time already stored is not set back when the step runs again.
Result<void> step_10(Connection& c) {
    TRY(add_column_if_missing(c, "cli_tools", "last_detected_at", "TEXT"));
    return c.exec(
        "UPDATE cli_tools SET last_detected_at = detected_at"
        " WHERE last_detected_at IS NULL AND detected_at IS NOT NULL;");
}

// NULL marks a live session, which is what the session list filters on, so every row stored before
// this step stays listed. The column has to exist before its index can be built.
Result<void> step_11(Connection& c) {
    TRY(add_column_if_missing(c, "sessions", "deleted_at", "TEXT DEFAULT NULL"));
    return c.exec("CREATE INDEX IF NOT EXISTS idx_sessions_deleted_at ON sessions(deleted_at);");
}

// NULL stands for no path of the user's own, and each tool already stored starts that way.
Result<void> step_12(Connection& c) { return add_column_if_missing(c, "cli_tools", "custom_path", "TEXT DEFAULT NULL"); }

// One session can have many checkpoints; the index gives them newest first. session_id is not
// declared a foreign key, so deleting a session does not remove its checkpoints by itself. The
// provider column is added by step_30.
Result<void> step_13(Connection& c) {
    return c.exec(
        "CREATE TABLE IF NOT EXISTS session_checkpoints ("
        " id TEXT PRIMARY KEY,"
        " session_id TEXT NOT NULL,"
        " claude_session_id TEXT NOT NULL,"
        " project_path TEXT NOT NULL,"
        " name TEXT NOT NULL,"
        " description TEXT DEFAULT '',"
        " message_count INTEGER DEFAULT 0,"
        " file_size INTEGER DEFAULT 0,"
        " snapshot_path TEXT NOT NULL,"
        " created_at TEXT DEFAULT " NOW
        ");"
        "CREATE INDEX IF NOT EXISTS idx_checkpoints_session ON session_checkpoints(session_id, created_at DESC);");
}

// Profiles already stored get 0, so none of them starts using a proxy through the upgrade.
Result<void> step_14(Connection& c) { return add_column_if_missing(c, "api_profiles", "use_proxy", "INTEGER DEFAULT 0"); }

// Older sessions get an empty text and not NULL. The column still allows NULL, so readers have to
// take both.
Result<void> step_15(Connection& c) { return add_column_if_missing(c, "sessions", "model", "TEXT DEFAULT ''"); }

// The events default is a JSON array kept as text; the backslashes belong to the C++ literal, and
// SQLite sees plain double quotes. A new config is enabled by itself, but the overall switch in
// app_config is seeded as 'false', and a choice stored there earlier is kept.
Result<void> step_16(Connection& c) {
    return c.exec(
        "CREATE TABLE IF NOT EXISTS notification_configs ("
        " id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " name TEXT NOT NULL,"
        " provider TEXT NOT NULL,"
        " webhook_url TEXT NOT NULL,"
        " secret TEXT DEFAULT '',"
        " enabled INTEGER NOT NULL DEFAULT 1,"
        " events TEXT NOT NULL DEFAULT '[\"answer_done\",\"session_error\"]',"
        " long_running_threshold INTEGER NOT NULL DEFAULT 600,"
        " template TEXT DEFAULT '',"
        " created_at TEXT NOT NULL DEFAULT " NOW ","
        " updated_at TEXT NOT NULL DEFAULT " NOW
        ");"
        "CREATE INDEX IF NOT EXISTS idx_notify_enabled ON notification_configs(enabled);"
        "INSERT OR IGNORE INTO app_config (key, value) VALUES ('notifications_enabled', 'false');");
}

// Profiles already stored become 'api_key' ones and have no OAuth payload, so the two columns
// agree for each of them without a separate UPDATE.
Result<void> step_17(Connection& c) {
    TRY(add_column_if_missing(c, "api_profiles", "auth_type", "TEXT NOT NULL DEFAULT 'api_key'"));
    return add_column_if_missing(c, "api_profiles", "oauth_payload", "TEXT DEFAULT NULL");
}

// This is a separate column from auth_type of step_17. Older profiles get 'auto', so no row is
// left without a value.
Result<void> step_18(Connection& c) {
    return add_column_if_missing(c, "api_profiles", "key_auth_type", "TEXT NOT NULL DEFAULT 'auto'");
}

// DATETIME is no type of its own in SQLite: the column gets numeric affinity, but a timestamp text
// does not look like a number and is stored unchanged as text. The descending index therefore
// orders by that text, newest first.
Result<void> step_19(Connection& c) {
    return c.exec(
        "CREATE TABLE IF NOT EXISTS voice_history ("
        " id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " raw_text TEXT NOT NULL,"
        " polished_text TEXT NOT NULL,"
        " source TEXT NOT NULL DEFAULT 'inApp',"
        " skill_id TEXT,"
        " polish_enabled INTEGER NOT NULL DEFAULT 0,"
        " instance_id TEXT,"
        " created_at DATETIME DEFAULT " NOW
        ");"
        "CREATE INDEX IF NOT EXISTS idx_voice_history_created ON voice_history (created_at DESC);");
}

// Declared without a default, so sessions already stored hold NULL, unlike model from step_15,
// which fills them with an empty text.
Result<void> step_20(Connection& c) { return add_column_if_missing(c, "sessions", "effort", "TEXT"); }

// Each entry needs ip, action and status, while target and detail may be missing. The time is
// filled by SQLite when the insert leaves it out. One index serves reading by time, the other
// filtering by action.
Result<void> step_21(Connection& c) {
    return c.exec(
        "CREATE TABLE IF NOT EXISTS remote_audit_log ("
        " id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " ts DATETIME NOT NULL DEFAULT " NOW ","
        " ip TEXT NOT NULL,"
        " action TEXT NOT NULL,"
        " target TEXT,"
        " status TEXT NOT NULL,"
        " detail TEXT"
        ");"
        "CREATE INDEX IF NOT EXISTS idx_remote_audit_ts ON remote_audit_log(ts DESC);"
        "CREATE INDEX IF NOT EXISTS idx_remote_audit_action ON remote_audit_log(action);");
}

// Holds a hash of the token and not the token. UNIQUE makes the insert of a second device with the
// same hash fail, so one hash leads to at most one device.
Result<void> step_22(Connection& c) {
    TRY(c.exec(
        "CREATE TABLE IF NOT EXISTS paired_devices ("
        " device_id TEXT PRIMARY KEY,"
        " name TEXT NOT NULL,"
        " token_hash TEXT NOT NULL UNIQUE,"
        " paired_at DATETIME NOT NULL DEFAULT " NOW ","
        " last_seen_at DATETIME,"
        " status TEXT NOT NULL DEFAULT 'active'"
        ");"
        "CREATE INDEX IF NOT EXISTS idx_paired_devices_token_hash ON paired_devices(token_hash);"
        "CREATE INDEX IF NOT EXISTS idx_paired_devices_status ON paired_devices(status);"));
    // Needs the log table of step_21. Entries written before this step keep NULL, since no device
    // was recorded for them.
    return add_column_if_missing(c, "remote_audit_log", "device_id", "TEXT");
}

Result<void> step_23(Connection& c) {
    // Reserved for push notifications; nothing reads or writes these two columns yet.
    TRY(add_column_if_missing(c, "paired_devices", "fcm_token", "TEXT"));
    return add_column_if_missing(c, "paired_devices", "fcm_token_at", "DATETIME");
}

// Renames one provider value in place. A second run finds no 'oneapi' row left, changes nothing
// and logs nothing.
Result<void> step_24(Connection& c) {
    // On a file without the table the UPDATE would fail and stop the chain; there is nothing to
    // rename there, so the step counts as done.
    if (!has_row(c, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='api_profiles'")) return {};
    const auto n = TRY(c.execute("UPDATE api_profiles SET provider = 'custom' WHERE provider = 'oneapi'"));
    if (n > 0) core::log::info(kLogTarget, "已迁移 {} 条 oneapi Profile 到 custom", n);
    return {};
}

// Tasks are listed per project by display_order, and nothing here stops the same command from
// being stored twice for one project; step_37 adds that rule. The fold and pin state is one row
// per project, kept in its own table so that a project without tasks can have it too.
Result<void> step_25(Connection& c) {
    return c.exec(
        "CREATE TABLE IF NOT EXISTS project_tasks ("
        " id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " project_path TEXT NOT NULL,"
        " name TEXT NOT NULL,"
        " command TEXT NOT NULL,"
        " cwd TEXT,"
        " env_json TEXT,"
        " port_hint INTEGER,"
        " display_order INTEGER NOT NULL DEFAULT 0,"
        " source TEXT,"
        " created_at TEXT DEFAULT " NOW ","
        " updated_at TEXT DEFAULT " NOW
        ");"
        "CREATE INDEX IF NOT EXISTS idx_project_tasks_path ON project_tasks(project_path);"
        "CREATE TABLE IF NOT EXISTS project_task_ui_state ("
        " project_path TEXT PRIMARY KEY,"
        " is_folded INTEGER NOT NULL DEFAULT 0,"
        " is_pinned INTEGER NOT NULL DEFAULT 0,"
        " updated_at TEXT DEFAULT " NOW
        ");");
}

// NULL means that no origin was recorded, which holds for all sessions stored before this step.
Result<void> step_26(Connection& c) {
    return add_column_if_missing(c, "sessions", "forked_from_cli_session_id", "TEXT");
}

// The rows already in sessions fall to the 'local' workspace. The column is added first because
// the index in the same batch names it. In remote_hosts the alias is UNIQUE, so two hosts cannot
// share one, while the same hostname may appear under several aliases.
Result<void> step_27(Connection& c) {
    TRY(add_column_if_missing(c, "sessions", "workspace_id", "TEXT NOT NULL DEFAULT 'local'"));
    return c.exec(
        "CREATE INDEX IF NOT EXISTS idx_sessions_workspace_id ON sessions(workspace_id);"
        "CREATE TABLE IF NOT EXISTS remote_hosts ("
        " id TEXT PRIMARY KEY,"
        " alias TEXT NOT NULL UNIQUE,"
        " hostname TEXT NOT NULL,"
        " port INTEGER NOT NULL DEFAULT 22,"
        " username TEXT NOT NULL,"
        " auth_method TEXT NOT NULL DEFAULT 'key',"
        " private_key_path TEXT,"
        " known_host_fingerprint TEXT,"
        " remote_claude_path TEXT,"
        " remote_claude_version TEXT,"
        " remote_home_dir TEXT,"
        " detected_tools TEXT,"
        " use_tmux INTEGER NOT NULL DEFAULT 1,"
        " last_connected_at TEXT,"
        " created_at TEXT NOT NULL DEFAULT " NOW ","
        " updated_at TEXT NOT NULL DEFAULT " NOW
        ");");
}

// The index covers workspace_id and then tool_id, so it finds the profiles of one tool in one
// workspace; it also serves a search by workspace alone. tool_id has been there since step_5.
Result<void> step_28(Connection& c) {
    TRY(add_column_if_missing(c, "api_profiles", "workspace_id", "TEXT NOT NULL DEFAULT 'local'"));
    return c.exec(
        "CREATE INDEX IF NOT EXISTS idx_api_profiles_workspace_tool ON api_profiles(workspace_id, tool_id);");
}

// Lets the same path be remembered once per workspace. The old primary key was path alone, and
// SQLite cannot change a primary key with ALTER TABLE, so the table is built anew, filled and
// renamed. Afterwards ('local', '/a') and a row with another workspace and '/a' can stand side by
// side.
Result<void> step_29(Connection& c) {
    TRY(add_column_if_missing(c, "recent_projects", "workspace_id", "TEXT NOT NULL DEFAULT 'local'"));
    // The index doubles as the marker that the rebuild is done. The chain's transaction around
    // this step replaces the rebuild's own BEGIN/COMMIT.
    if (has_row(c, "SELECT 1 FROM sqlite_master WHERE type='index' AND name='idx_recent_projects_ws_path'"))
        return {};
    // The order matters: the rows are copied before the old table is dropped, and its name is free
    // only after the drop. The first DROP clears a leftover table of that name, on which CREATE
    // would fail. The index comes last, so it exists only once everything before it has succeeded.
    return c.exec(
        "DROP TABLE IF EXISTS recent_projects_new;"
        "CREATE TABLE recent_projects_new ("
        " workspace_id TEXT NOT NULL DEFAULT 'local',"
        " path TEXT NOT NULL,"
        " last_used TEXT DEFAULT " NOW ","
        " use_count INTEGER DEFAULT 1,"
        " PRIMARY KEY (workspace_id, path)"
        ");"
        "INSERT INTO recent_projects_new (workspace_id, path, last_used, use_count)"
        " SELECT COALESCE(workspace_id, 'local'), path, last_used, use_count FROM recent_projects;"
        "DROP TABLE recent_projects;"
        "ALTER TABLE recent_projects_new RENAME TO recent_projects;"
        "CREATE INDEX idx_recent_projects_ws_path ON recent_projects(workspace_id, path);");
}

// Fills the provider of older checkpoints with the same default that step_3 gave to older
// sessions, so a checkpoint and its session agree for rows stored before either column existed.
Result<void> step_30(Connection& c) {
    return add_column_if_missing(c, "session_checkpoints", "provider_id", "TEXT NOT NULL DEFAULT 'claude-code'");
}

// Tokens are stored as hashes, and UNIQUE refuses the same hash twice. A call is logged with its
// tool and result; verdict and error may be NULL. The log has no column for the token, so its rows
// stay whole when step_32 deletes tokens.
Result<void> step_31(Connection& c) {
    return c.exec(
        "CREATE TABLE IF NOT EXISTS mcp_tokens ("
        " id TEXT PRIMARY KEY,"
        " name TEXT NOT NULL,"
        " token_hash TEXT NOT NULL UNIQUE,"
        " scope_workspace_ids TEXT,"
        " ip_allowlist TEXT,"
        " created_at TEXT NOT NULL DEFAULT " NOW ","
        " last_used_at TEXT,"
        " revoked INTEGER NOT NULL DEFAULT 0"
        ");"
        "CREATE INDEX IF NOT EXISTS idx_mcp_tokens_hash ON mcp_tokens(token_hash);"
        "CREATE INDEX IF NOT EXISTS idx_mcp_tokens_name ON mcp_tokens(name);"
        "CREATE TABLE IF NOT EXISTS mcp_audit_log ("
        " id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " ts TEXT NOT NULL DEFAULT " NOW ","
        " source TEXT NOT NULL,"
        " tool TEXT NOT NULL,"
        " params_truncated TEXT,"
        " result TEXT NOT NULL,"
        " verdict TEXT,"
        " error TEXT"
        ");"
        "CREATE INDEX IF NOT EXISTS idx_mcp_audit_ts ON mcp_audit_log(ts DESC);"
        "CREATE INDEX IF NOT EXISTS idx_mcp_audit_tool ON mcp_audit_log(tool);");
}

// Revoked tokens are removed as rows, not just flagged. The revoked column stays in the table, and
// a repeated run would also remove those flagged since.
Result<void> step_32(Connection& c) {
    const auto n = TRY(c.execute("DELETE FROM mcp_tokens WHERE revoked = 1"));
    if (n > 0) core::log::info(kLogTarget, "已清理 {} 条历史 revoked 的 mcp_tokens 行", n);
    return {};
}

// The id is a text without a default, so the insert has to supply it; source and pinned fall back
// to 'auto' and 0. The index gives the newest entries first.
Result<void> step_33(Connection& c) {
    return c.exec(
        "CREATE TABLE IF NOT EXISTS pet_memory ("
        " id TEXT PRIMARY KEY,"
        " content TEXT NOT NULL,"
        " source TEXT NOT NULL DEFAULT 'auto',"
        " pinned INTEGER NOT NULL DEFAULT 0,"
        " created_at TEXT NOT NULL DEFAULT " NOW ","
        " updated_at TEXT NOT NULL DEFAULT " NOW
        ");"
        "CREATE INDEX IF NOT EXISTS idx_pet_memory_created ON pet_memory(created_at DESC);");
}

// Hosts already stored keep NULL, that is, no proxy address.
Result<void> step_34(Connection& c) { return add_column_if_missing(c, "remote_hosts", "proxy_url", "TEXT"); }

// Off for the hosts already stored. It is independent of proxy_url from step_34: nothing in the
// schema stops a host from having both set.
Result<void> step_35(Connection& c) {
    return add_column_if_missing(c, "remote_hosts", "use_local_proxy", "INTEGER NOT NULL DEFAULT 0");
}

// Adds four columns that say where a session's CLI id and title came from, then fills them for
// older rows. Rows of 'codex' with an id are marked 'legacy' and 'unverified'; other providers
// keep NULL. A title equal to one of the two stock titles becomes 'default', any other 'user', so
// 'New Session' gives 'default' and 'Fix login' gives 'user'.
Result<void> step_36(Connection& c) {
    TRY(add_column_if_missing(c, "sessions", "cli_id_origin", "TEXT"));
    TRY(add_column_if_missing(c, "sessions", "binding_state", "TEXT"));
    TRY(add_column_if_missing(c, "sessions", "rollout_locator", "TEXT"));
    TRY(add_column_if_missing(c, "sessions", "title_source", "TEXT"));
    // Both updates touch only rows whose marker is still NULL, so a repeated run does not
    // overwrite what was recorded since.
    return c.exec(
        "UPDATE sessions SET cli_id_origin = 'legacy', binding_state = 'unverified'"
        " WHERE provider_id = 'codex' AND claude_session_id IS NOT NULL AND cli_id_origin IS NULL;"
        "UPDATE sessions SET title_source = CASE WHEN title IN ('新会话', 'New Session') THEN 'default' ELSE 'user' END"
        " WHERE title_source IS NULL;");
}

// Keeps the oldest task for each project and command: of ids 4, 7 and 9 with the same pair, 4
// stays. The rows have to go before the index is built, since a unique index cannot be made over
// duplicates. MIN(id) of a primary key is not NULL, which NOT IN relies on: a single NULL in the
// list would match no row and delete nothing.
Result<void> step_37(Connection& c) {
    return c.exec(
        "DELETE FROM project_tasks WHERE id NOT IN ("
        " SELECT MIN(id) FROM project_tasks GROUP BY project_path, command );"
        "CREATE UNIQUE INDEX IF NOT EXISTS idx_project_tasks_unique ON project_tasks(project_path, command);");
}

// One row per month and provider. The key lets a recount replace its own row instead of adding a
// second one. algo_version is stored with the figures, so rows counted by different rules can be
// told apart.
Result<void> step_38(Connection& c) {
    return c.exec(
        "CREATE TABLE IF NOT EXISTS monthly_usage_snapshot ("
        " month TEXT NOT NULL,"
        " provider_id TEXT NOT NULL DEFAULT 'claude-code',"
        " input_tokens INTEGER NOT NULL DEFAULT 0,"
        " output_tokens INTEGER NOT NULL DEFAULT 0,"
        " cache_creation_tokens INTEGER NOT NULL DEFAULT 0,"
        " cache_read_tokens INTEGER NOT NULL DEFAULT 0,"
        " cost_usd REAL NOT NULL DEFAULT 0,"
        " algo_version INTEGER NOT NULL DEFAULT 1,"
        " updated_at TEXT DEFAULT " NOW ","
        " PRIMARY KEY (month, provider_id)"
        ");");
}

// Calls logged before this step keep NULL, which stays distinct from a measured 0.
Result<void> step_39(Connection& c) { return add_column_if_missing(c, "mcp_audit_log", "duration_ms", "INTEGER"); }

// No session stored so far is locked by the upgrade.
Result<void> step_40(Connection& c) {
    return add_column_if_missing(c, "sessions", "is_locked", "INTEGER NOT NULL DEFAULT 0");
}

// Removes four stored widths so that the current default applies, as the log line says.
// settings.value is a text column, hence the quoted numbers: '300' is removed, '280' stays.
Result<void> step_41(Connection& c) {
    const auto n = TRY(c.execute(
        "DELETE FROM settings WHERE key = 'app.sidebarWidth' AND value IN ('250','270','300','330')"));
    if (n > 0) core::log::info(kLogTarget, "  已清除 {} 条历史默认宽度，将回落到当前 DEFAULT_SIDEBAR_WIDTH", n);
    return {};
}

// Hosts already stored keep NULL, so no path is overridden for them.
Result<void> step_42(Connection& c) { return add_column_if_missing(c, "remote_hosts", "tool_paths", "TEXT"); }

// Every profile, older ones included, is enrolled with the same order 0, but rotation itself is
// off until a config row for its workspace and tool has enabled set to 1. Config is one row per
// workspace and tool, health one row per profile, and the log grows by a row for each entry. The
// log's index leads with that pair and then the time, which suits reading one scope over a span of
// time.
Result<void> step_43(Connection& c) {
    TRY(add_column_if_missing(c, "api_profiles", "rotation_order", "INTEGER NOT NULL DEFAULT 0"));
    TRY(add_column_if_missing(c, "api_profiles", "rotation_enrolled", "INTEGER NOT NULL DEFAULT 1"));
    return c.exec(
        "CREATE TABLE IF NOT EXISTS profile_rotation_config ("
        " workspace_id TEXT NOT NULL,"
        " tool_id TEXT NOT NULL,"
        " enabled INTEGER NOT NULL DEFAULT 0,"
        " max_switches_per_hour INTEGER NOT NULL DEFAULT 3,"
        " resume_prompt TEXT NOT NULL DEFAULT '',"
        " preflight_check INTEGER NOT NULL DEFAULT 1,"
        " proactive_enabled INTEGER NOT NULL DEFAULT 0,"
        " proactive_threshold INTEGER NOT NULL DEFAULT 95,"
        " created_at TEXT DEFAULT " NOW ","
        " updated_at TEXT DEFAULT " NOW ","
        " PRIMARY KEY (workspace_id, tool_id)"
        ");"
        "CREATE TABLE IF NOT EXISTS profile_health ("
        " profile_id TEXT PRIMARY KEY,"
        " state TEXT NOT NULL DEFAULT 'available',"
        " cooled_until TEXT,"
        " last_error TEXT,"
        " last_used_at TEXT,"
        " updated_at TEXT DEFAULT " NOW
        ");"
        "CREATE TABLE IF NOT EXISTS rotation_log ("
        " id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " workspace_id TEXT NOT NULL,"
        " tool_id TEXT NOT NULL,"
        " session_id TEXT,"
        " from_profile TEXT,"
        " to_profile TEXT,"
        " trigger TEXT NOT NULL,"
        " outcome TEXT NOT NULL,"
        " detail TEXT,"
        " created_at TEXT DEFAULT " NOW
        ");"
        "CREATE INDEX IF NOT EXISTS idx_rotation_log_scope_time ON rotation_log(workspace_id, tool_id, created_at);");
}

// The primary key of quota_notify_log spans all four columns, so a notice already noted for the
// same account, kind, window and marker cannot be stored twice. Another marker, for example after
// a window has been reset, makes a new row possible. The seeds go to app_config and leave values
// that are already there.
Result<void> step_44(Connection& c) {
    // The single-provider layout; the next step replaces it.
    return c.exec(
        "CREATE TABLE IF NOT EXISTS quota_account_state ("
        " account_key TEXT PRIMARY KEY,"
        " profile_id TEXT,"
        " email TEXT,"
        " plan TEXT,"
        " five_hour_percent REAL,"
        " five_hour_resets_at TEXT,"
        " seven_day_percent REAL,"
        " seven_day_resets_at TEXT,"
        " opus_percent REAL,"
        " opus_resets_at TEXT,"
        " status_code INTEGER NOT NULL DEFAULT 0,"
        " last_error TEXT,"
        " last_probe_at TEXT,"
        " next_probe_at TEXT,"
        " consecutive_errors INTEGER NOT NULL DEFAULT 0,"
        " refresh_expires_at INTEGER,"
        " updated_at TEXT DEFAULT " NOW
        ");"
        "CREATE INDEX IF NOT EXISTS idx_quota_next_probe ON quota_account_state(next_probe_at);"
        "CREATE TABLE IF NOT EXISTS quota_notify_log ("
        " account_key TEXT NOT NULL,"
        " kind TEXT NOT NULL,"
        " window_key TEXT NOT NULL,"
        " marker TEXT NOT NULL,"
        " notified_at TEXT DEFAULT " NOW ","
        " PRIMARY KEY (account_key, kind, window_key, marker)"
        ");"
        "INSERT OR IGNORE INTO app_config (key, value) VALUES ('quota.monitorEnabled', 'false');"
        "INSERT OR IGNORE INTO app_config (key, value) VALUES ('quota.probeInactive', 'false');"
        "INSERT OR IGNORE INTO app_config (key, value) VALUES ('quota.notifyRecovered', 'true');"
        "INSERT OR IGNORE INTO app_config (key, value) VALUES ('quota.notifyLow', 'true');"
        "INSERT OR IGNORE INTO app_config (key, value) VALUES ('quota.notifyCredential', 'true');"
        "INSERT OR IGNORE INTO app_config (key, value) VALUES ('quota.lowThreshold', '85');");
}

// Replaces windows named for one provider by general ones: short, long and extra, with tool_id
// telling whose they are. CREATE can do without IF NOT EXISTS because the DROP has just cleared
// the name. Dropping a table drops its indexes too, so the one on next_probe_at has to be made
// again.
Result<void> step_45(Connection& c) {
    // Old rows are dropped, not converted: the account key gained its tool-id prefix, so old
    // deduplication rows could never match again either.
    return c.exec(
        "DROP TABLE IF EXISTS quota_account_state;"
        "CREATE TABLE quota_account_state ("
        " account_key TEXT PRIMARY KEY,"
        " tool_id TEXT NOT NULL DEFAULT 'claude-code',"
        " profile_id TEXT,"
        " email TEXT,"
        " plan TEXT,"
        " short_percent REAL,"
        " short_resets_at TEXT,"
        " long_percent REAL,"
        " long_resets_at TEXT,"
        " extra_percent REAL,"
        " extra_resets_at TEXT,"
        " status_code INTEGER NOT NULL DEFAULT 0,"
        " last_error TEXT,"
        " last_probe_at TEXT,"
        " next_probe_at TEXT,"
        " consecutive_errors INTEGER NOT NULL DEFAULT 0,"
        " refresh_expires_at INTEGER,"
        " updated_at TEXT DEFAULT " NOW
        ");"
        "CREATE INDEX IF NOT EXISTS idx_quota_next_probe ON quota_account_state(next_probe_at);"
        "CREATE INDEX IF NOT EXISTS idx_quota_tool ON quota_account_state(tool_id);"
        "DELETE FROM quota_notify_log;"
        "INSERT OR IGNORE INTO app_config (key, value) VALUES ('quota.monitor.claude-code', 'true');"
        "INSERT OR IGNORE INTO app_config (key, value) VALUES ('quota.monitor.codex', 'false');"
        "INSERT OR IGNORE INTO app_config (key, value) VALUES ('quota.monitor.grok', 'false');");
}

// Moves the choice from one global switch to a mark on each profile. All profiles start as
// enrolled; where the old switch is stored as off, those that are not active are taken out.
Result<void> step_46(Connection& c) {
    TRY(add_column_if_missing(c, "api_profiles", "quota_enrolled", "INTEGER NOT NULL DEFAULT 1"));
    std::optional<std::string> probe_inactive;
    // A failed prepare, step or read leaves probe_inactive empty, just as a missing row does, and
    // no profile is changed then. The choice is a nicety of the upgrade and does not stop the
    // chain.
    if (auto stmt = c.prepare("SELECT value FROM settings WHERE key = 'quota.probeInactive'")) {
        if (auto row = stmt->step(); row && *row) {
            if (auto text = stmt->get_text(0)) probe_inactive = std::move(*text);
        }
    }
    // Only the exact text true counts as on; any other stored value, '1' included, takes the
    // inactive profiles out.
    if (probe_inactive && *probe_inactive != "true") {
        TRY(c.execute("UPDATE api_profiles SET quota_enrolled = 0 WHERE is_active = 0"));
        core::log::info(kLogTarget, "  原 quota.probeInactive 为关，已把非激活档案标记为不纳入额度监控");
    }
    // These seeds go to settings, while step_45 wrote the same keys to app_config. The two 'false'
    // rows are the ones step_48 later removes.
    return c.exec(
        "INSERT OR IGNORE INTO settings (key, value) VALUES ('quota.monitor.claude-code', 'true');"
        "INSERT OR IGNORE INTO settings (key, value) VALUES ('quota.monitor.codex', 'false');"
        "INSERT OR IGNORE INTO settings (key, value) VALUES ('quota.monitor.grok', 'false');");
}

// One rule per command prefix and working directory. cwd is NOT NULL because SQLite counts NULLs
// as different from each other in a UNIQUE constraint: two rules with the same prefix and a NULL
// cwd would both be accepted. The index on enabled serves reading the active rules.
Result<void> step_47(Connection& c) {
    return c.exec(
        "CREATE TABLE IF NOT EXISTS codex_approval_rules ("
        " id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " command_prefix TEXT NOT NULL,"
        " cwd TEXT NOT NULL DEFAULT '',"
        " decision TEXT NOT NULL DEFAULT 'allow',"
        " sample TEXT NOT NULL DEFAULT '',"
        " enabled INTEGER NOT NULL DEFAULT 1,"
        " hit_count INTEGER NOT NULL DEFAULT 0,"
        " last_hit_at TEXT,"
        " created_at TEXT DEFAULT " NOW ","
        " updated_at TEXT DEFAULT " NOW ","
        " UNIQUE(command_prefix, cwd)"
        ");"
        "CREATE INDEX IF NOT EXISTS idx_codex_approval_rules_enabled ON codex_approval_rules(enabled);");
}

// Clears the 'false' rows seeded by step_46, so that the default in the code applies, which the
// log line gives as on. A stored 'true' is kept, and so is the 'claude-code' key whatever its
// value. Steps 46 and 48 have to stay in this order, or the seeds would come back after the
// clearing.
Result<void> step_48(Connection& c) {
    const auto n = TRY(c.execute(
        "DELETE FROM settings WHERE key IN ('quota.monitor.codex', 'quota.monitor.grok') AND value = 'false'"));
    if (n > 0) core::log::info(kLogTarget, "  已清除 {} 个遗留的默认关闭项，改由代码默认值（开）接管", n);
    return {};
}

// The fourth pair of percent and reset time. step_51 names both columns in its SELECT, so they
// have to be added before it runs.
Result<void> step_49(Connection& c) {
    TRY(add_column_if_missing(c, "quota_account_state", "extra2_percent", "REAL"));
    return add_column_if_missing(c, "quota_account_state", "extra2_resets_at", "TEXT");
}

// Both start as NULL for the accounts already stored: no moment of exhaustion has been recorded
// for them.
Result<void> step_50(Connection& c) {
    TRY(add_column_if_missing(c, "quota_account_state", "exhausted_at", "TEXT"));
    return add_column_if_missing(c, "quota_account_state", "exhausted_reset_hint", "TEXT");
}

// Both views point at string literals in meter_slots, so they stay valid for the whole run. A
// value-initialised slot has an empty id.
struct MeterSlot {
    std::string_view id;
    std::string_view label;
};

// Slots in the order short, long, extra, extra2; an empty id means the tool does not use it.
std::array<MeterSlot, 4> meter_slots(std::string_view tool_id) {
    if (tool_id == "claude-code")
        return {{{"claude:5h", "5 小时"}, {"claude:7d", "7 天"}, {"claude:7d-opus", "Opus"}, {"claude:7d-sonnet", "Sonnet"}}};
    // The two filled slots are short and long; the empty pair keeps extra and extra2 in place,
    // since slots are matched by position.
    if (tool_id == "codex") return {{{"codex:5h", "5 小时"}, {"codex:weekly", "每周"}, {}, {}}};
    if (tool_id == "grok") return {{{"grok:weekly", "周额度"}, {"grok:monthly", "月额度"}, {}, {}}};
    // A tool not named above gets four empty slots, so step_51 builds no meters for it and leaves
    // its row alone.
    return {};
}

// Turns the fixed percent columns of each account into a JSON list in `meters`, then renames the
// windows in the notice log to the same ids. The old columns are read but not dropped. An id in
// meter_slots and its counterpart in the UPDATEs at the end have to agree, or a notice already
// sent would no longer match its window.
Result<void> step_51(Connection& c) {
    TRY(add_column_if_missing(c, "quota_account_state", "meters", "TEXT"));
    TRY(add_column_if_missing(c, "quota_account_state", "last_success_at", "TEXT"));
    TRY(add_column_if_missing(c, "quota_account_state", "error_kind", "TEXT"));

    struct Row {
        std::string account_key;
        std::string tool_id;
        std::array<std::optional<double>, 4> percent;
        std::array<std::optional<std::string>, 4> resets_at;
    };
    // All rows are collected before one is changed. The SELECT ends with the block below, because
    // SQLite does not define whether a running SELECT sees rows of its own table that are updated
    // meanwhile.
    std::vector<Row> rows;
    {
        auto stmt = TRY(c.prepare(
            "SELECT account_key, tool_id, short_percent, short_resets_at, long_percent, long_resets_at,"
            " extra_percent, extra_resets_at, extra2_percent, extra2_resets_at FROM quota_account_state"));
        while (TRY(stmt.step())) {
            // Both keys are read as required texts, so a failure to read either stops the step,
            // and with it the upgrade, instead of skipping the account.
            Row row{TRY(stmt.get_text(0)), TRY(stmt.get_text(1)), {}, {}};
            for (int slot = 0; slot < 4; ++slot) {
                // After the two keys the columns alternate between percent and reset time: slot 0
                // reads columns 2 and 3, slot 3 reads 8 and 9. The order in the SELECT has to stay
                // that of meter_slots.
                row.percent[slot] = TRY(stmt.get_optional_f64(2 + 2 * slot));
                row.resets_at[slot] = TRY(stmt.get_optional_text(3 + 2 * slot));
            }
            rows.push_back(std::move(row));
        }
    }
    for (const Row& row : rows) {
        // Slot i of this array describes percent[i] and resets_at[i]: for 'codex', slot 1 pairs
        // the long columns with 'codex:weekly'.
        const auto slots = meter_slots(row.tool_id);
        nlohmann::ordered_json meters = nlohmann::ordered_json::array();
        for (std::size_t slot = 0; slot < slots.size(); ++slot) {
            // A slot the tool does not use or a percent that is NULL gives no meter, even if a
            // reset time is stored. A percent of 0 is a value and does give one.
            if (slots[slot].id.empty() || !row.percent[slot]) continue;
            // ordered_json writes its members in the order they are set here; plain json would
            // sort them by name.
            nlohmann::ordered_json meter;
            meter["id"] = slots[slot].id;
            meter["label"] = slots[slot].label;
            meter["kind"] = "window";
            meter["entitlement"] = "limited";
            meter["usedPercent"] = *row.percent[slot];
            // A missing reset time is written as an explicit null, so each meter has the same
            // members.
            meter["resetsAt"] = row.resets_at[slot] ? nlohmann::ordered_json(*row.resets_at[slot]) : nullptr;
            meter["countsTowardHealth"] = true;
            meters.push_back(std::move(meter));
        }
        // Nothing was measured or the tool is unknown: the row keeps its meters and
        // last_success_at as they are, instead of getting an empty list.
        if (meters.empty()) continue;
        std::string text;
        // nlohmann throws when a text is not valid UTF-8, which SQLite does not check on storing.
        // The steps report failure through Result, so the exception is turned into an error here.
        try {
            text = core::dump_json(meters);
        } catch (const nlohmann::json::exception& e) {
            return std::unexpected(AppError::custom(fmt::format("回填额度 meter 失败: {}", e.what())));
        }
        // An existing last_success_at is kept; otherwise the last probe stands in for it, since
        // that row holds a measured percent. If last_probe_at is NULL too, the result stays NULL.
        TRY(c.execute(
            "UPDATE quota_account_state SET meters = ?1, last_success_at = COALESCE(last_success_at, last_probe_at)"
            " WHERE account_key = ?2",
            text, row.account_key));
    }
    // The tool is told by the prefix of the account key: 'short' becomes 'codex:5h' under a key
    // starting with 'codex:', but 'grok:weekly' under one starting with 'grok:'. Renaming keeps
    // the notices already sent on record under the new ids. A second run finds none of the old
    // names under these prefixes.
    return c.exec(
        "UPDATE quota_notify_log SET window_key='claude:5h' WHERE window_key='short' AND account_key LIKE 'claude-code:%';"
        "UPDATE quota_notify_log SET window_key='claude:7d' WHERE window_key='long' AND account_key LIKE 'claude-code:%';"
        "UPDATE quota_notify_log SET window_key='claude:7d-opus' WHERE window_key='extra' AND account_key LIKE 'claude-code:%';"
        "UPDATE quota_notify_log SET window_key='claude:7d-sonnet' WHERE window_key='extra2' AND account_key LIKE 'claude-code:%';"
        "UPDATE quota_notify_log SET window_key='codex:5h' WHERE window_key='short' AND account_key LIKE 'codex:%';"
        "UPDATE quota_notify_log SET window_key='codex:weekly' WHERE window_key='long' AND account_key LIKE 'codex:%';"
        "UPDATE quota_notify_log SET window_key='grok:weekly' WHERE window_key='short' AND account_key LIKE 'grok:%';"
        "UPDATE quota_notify_log SET window_key='grok:monthly' WHERE window_key='long' AND account_key LIKE 'grok:%';");
}

// Keeps the newest row for each message index: of ids 10 and 25 for the same session, provider and
// index, 25 stays. The old index has to be dropped by name first, because CREATE with IF NOT
// EXISTS would find that name and keep the key with content_hash.
Result<void> step_52(Connection& c) {
    // Deduplicate first, or the narrower unique index cannot be built.
    return c.exec(
        "DELETE FROM message_archive WHERE id NOT IN ("
        " SELECT MAX(id) FROM message_archive GROUP BY session_id, provider_id, message_index );"
        "DROP INDEX IF EXISTS idx_archive_unique;"
        "CREATE UNIQUE INDEX IF NOT EXISTS idx_archive_unique ON message_archive(session_id, provider_id, message_index);");
}

// Only the version moves: files that may hold sealed API keys become 54, so a program that
// knows at most 53 refuses them.
Result<void> step_53(Connection&) { return {}; }

// A snippet an agent saved through the MCP tools is marked, so the page shows it before its first
// insert.
Result<void> step_54(Connection& c) { return add_column_if_missing(c, "snippets", "from_agent", "INTEGER NOT NULL DEFAULT 0"); }

#undef NOW

// One entry of the chain: the text that step_label gives for it and the function that run_step
// calls.
struct Step {
    std::string_view label;
    StepFn run;
};

// The position is the version a step starts from: entry 0 takes a file from 0 to 1, entry 54 from
// 54 to 55. Append new steps and do not reorder or remove any, since stored files count on these
// positions. The array size has to grow with the list and with limits::kSchemaVersion. Too many
// entries do not compile, but too few do, and leave a last entry whose run is null.
constexpr std::array<Step, 55> kSteps{{
    {"数据库迁移: v0 -> v1", step_0},
    {"数据库迁移: v1 -> v2", step_1},
    {"数据库迁移: v2 -> v3 (snippets 模板支持)", step_2},
    {"数据库迁移: v3 -> v4 (多 Provider 支持)", step_3},
    {"数据库迁移: v4 -> v5 (工具安装历史)", step_4},
    {"数据库迁移: v5 -> v6 (API 配置多工具支持)", step_5},
    {"数据库迁移: v6 -> v7 (会话 CLI 参数)", step_6},
    {"数据库迁移: v7 -> v8 (消息归档，防 compact/clear 丢失)", step_7},
    {"数据库迁移: v8 -> v9 (sessions 表性能索引)", step_8},
    {"数据库迁移: v9 -> v10 (项目记忆 + 会话记忆标记)", step_9},
    {"数据库迁移: v10 -> v11 (CLI 工具检测缓存)", step_10},
    {"数据库迁移: v11 -> v12 (软删除 - 垃圾桶功能)", step_11},
    {"数据库迁移: v12 -> v13 (CLI 自定义路径)", step_12},
    {"数据库迁移: v13 -> v14 (会话检查点)", step_13},
    {"数据库迁移: v14 -> v15 (API 配置代理开关)", step_14},
    {"数据库迁移: v15 -> v16 (会话模型选择持久化)", step_15},
    {"数据库迁移: v16 -> v17 (Webhook 通知配置)", step_16},
    {"数据库迁移: v17 -> v18 (API Profile 支持 OAuth 凭证档案)", step_17},
    {"数据库迁移: v18 -> v19 (Claude API Key 认证头类型)", step_18},
    {"数据库迁移: v19 -> v20 (语音输入历史记录)", step_19},
    {"数据库迁移: v20 -> v21 (sessions 增加 effort 列)", step_20},
    {"数据库迁移: v21 -> v22 (新建 remote_audit_log 表)", step_21},
    {"数据库迁移: v22 -> v23 (新建 paired_devices 表 + audit log 增加 device_id)", step_22},
    {"数据库迁移: v23 -> v24 (paired_devices 预留 fcm_token / fcm_token_at)", step_23},
    {"数据库迁移: v24 -> v25 (api_profiles.provider 'oneapi' -> 'custom')", step_24},
    {"数据库迁移: v25 -> v26 (project_tasks + project_task_ui_state)", step_25},
    {"数据库迁移: v26 -> v27 (sessions 增加 forked_from_cli_session_id)", step_26},
    {"数据库迁移: v27 -> v28 (remote workspace 基础设施)", step_27},
    {"数据库迁移: v28 -> v29 (api_profiles 增加 workspace_id)", step_28},
    {"数据库迁移: v29 -> v30 (recent_projects 增加 workspace_id)", step_29},
    {"数据库迁移: v30 -> v31 (session_checkpoints 加 provider_id)", step_30},
    {"数据库迁移: v31 -> v32 (MCP server 基础设施)", step_31},
    {"数据库迁移: v32 -> v33 (清理 mcp_tokens 历史 revoked 行)", step_32},
    {"数据库迁移: v33 -> v34 (桌宠自动事实记忆库 pet_memory)", step_33},
    {"数据库迁移: v34 -> v35 (remote_hosts.proxy_url 远程代理地址)", step_34},
    {"数据库迁移: v35 -> v36 (remote_hosts.use_local_proxy SSH 反向隧道)", step_35},
    {"数据库迁移: v36 -> v37 (Codex 指针可信度 + 标题来源字段)", step_36},
    {"数据库迁移: v37 -> v38 (project_tasks 去重 + 唯一索引)", step_37},
    {"数据库迁移: v38 -> v39 (月度用量快照表)", step_38},
    {"数据库迁移: v39 -> v40 (mcp_audit_log 记录调用耗时)", step_39},
    {"数据库迁移: v40 -> v41 (sessions 增加 is_locked 防自动关闭标记)", step_40},
    {"数据库迁移: v41 -> v42 (清除未手动调整过的侧边栏宽度，回落到当前默认值)", step_41},
    {"数据库迁移: v42 -> v43 (remote_hosts.tool_paths 远程工具自定义路径覆盖)", step_42},
    {"数据库迁移: v43 -> v44 (API 档案额度用尽自动轮换)", step_43},
    {"数据库迁移: v44 -> v45 (额度监控与恢复通知)", step_44},
    {"数据库迁移: v45 -> v46 (额度监控扩展到多 provider)", step_45},
    {"数据库迁移: v46 -> v47 (额度监控改为逐账号勾选)", step_46},
    {"数据库迁移: v47 -> v48 (Codex 聊天模式的跨会话审批规则)", step_47},
    {"数据库迁移: v48 -> v49 (Codex / Grok 额度监控改为默认开)", step_48},
    {"数据库迁移: v49 -> v50 (额度快照补第 4 个窗口槽位)", step_49},
    {"数据库迁移: v50 -> v51 (额度快照记录「撞过限额」的时刻)", step_50},
    {"数据库迁移: v51 -> v52 (额度从四个固定槽位改成动态 meter 列表)", step_51},
    {"数据库迁移: v52 -> v53 (message_archive 去掉 content_hash 唯一键，改成按下标覆盖)", step_52},
    {"数据库迁移: v53 -> v54 (api_key 转密文存储，本步仅推进版本号以拦截降级)", step_53},
    {"数据库迁移: v54 -> v55 (snippets 标记智能体保存的片段)", step_54},
}};

const Step* find_step(std::int32_t from) {
    // Valid positions are 0 to 54. A file at 55 has no further step and gets nullptr, like a
    // negative number, which has to be caught before the cast to an unsigned type turns it into a
    // huge index.
    if (from < 0 || from >= static_cast<std::int32_t>(kSteps.size())) return nullptr;
    return &kSteps[static_cast<std::size_t>(from)];
}

}  // namespace

// The view points at a literal in kSteps and stays valid for the whole run. An unknown version
// gives an empty label and no error; run_step is the one that reports it.
std::string_view step_label(std::int32_t from) {
    const Step* step = find_step(from);
    return step != nullptr ? step->label : std::string_view{};
}

// Takes the file one version up, from `from` to the next. It neither opens a transaction nor
// stores the new version, so the caller has to do both, and has to go through the versions in
// order, since later steps use tables and columns that earlier ones made.
Result<void> run_step(sql::Connection& conn, std::int32_t from) {
    const Step* step = find_step(from);
    if (step == nullptr) return std::unexpected(AppError::custom(fmt::format("未知的数据库版本: {}", from)));
    return step->run(conn);
}

}  // namespace tarnlex::database::schema
