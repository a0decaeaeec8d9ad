#include "providers/sqlite_tool_store.h"

#include <sqlite3.h>

namespace tarnlex::provider {
namespace {

constexpr const char* kGetCustomPath = "SELECT custom_path FROM cli_tools WHERE id = ?1";
constexpr const char* kListCustomPaths =
    "SELECT id, custom_path FROM cli_tools WHERE custom_path IS NOT NULL AND custom_path != ''";
constexpr const char* kRecordDetected =
    "INSERT INTO cli_tools (id, display_name, executable, version, last_detected_at, updated_at)\n"
    "         VALUES (?1, ?2, ?3, ?4, datetime('now', 'localtime'), datetime('now', 'localtime'))\n"
    "         ON CONFLICT(id) DO UPDATE SET\n"
    "             version = ?4,\n"
    "             last_detected_at = datetime('now', 'localtime'),\n"
    "             updated_at = datetime('now', 'localtime')";
constexpr const char* kUpsertCustomPath =
    "INSERT INTO cli_tools (id, display_name, executable, custom_path, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, datetime('now', 'localtime')) "
    "ON CONFLICT(id) DO UPDATE SET custom_path = ?4, updated_at = datetime('now', 'localtime')";
constexpr const char* kUpsertEnabled =
    "INSERT INTO cli_tools (id, display_name, executable, is_enabled, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, datetime('now', 'localtime')) "
    "ON CONFLICT(id) DO UPDATE SET is_enabled = ?4, updated_at = datetime('now', 'localtime')";
constexpr const char* kListRows = "SELECT id, version, last_detected_at FROM cli_tools";
constexpr const char* kEnabledFlag = "SELECT is_enabled FROM cli_tools WHERE id = ?1";

AppError db_error(sqlite3* db) { return AppError::database(sqlite3_errmsg(db), sqlite3_extended_errcode(db)); }

// One prepared statement, finalised on every path.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return stmt_ != nullptr; }
    void bind(int i, const std::string& v) { sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }
    void bind(int i, const std::optional<std::string>& v) {
        if (v) bind(i, *v);
        else sqlite3_bind_null(stmt_, i);
    }
    void bind(int i, std::int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return sqlite3_step(stmt_); }
    std::optional<std::string> text(int col) const {
        if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::nullopt;
        const auto* p = sqlite3_column_text(stmt_, col);
        return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
    }
    std::optional<std::int64_t> integer(int col) const {
        if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::nullopt;
        return sqlite3_column_int64(stmt_, col);
    }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

Result<void> execute(sqlite3* db, const char* sql, const std::string& id, const std::string& name,
                     const std::string& exe, const std::function<void(Statement&)>& bind_fourth) {
    Statement st(db, sql);
    if (!st.ok()) return std::unexpected(db_error(db));
    st.bind(1, id);
    st.bind(2, name);
    st.bind(3, exe);
    bind_fourth(st);
    if (st.step() != SQLITE_DONE) return std::unexpected(db_error(db));
    return {};
}

}  // namespace

std::map<std::string, std::string> custom_paths_or_empty(ToolStore& store) {
    auto paths = store.list_custom_paths();
    return paths ? std::move(*paths) : std::map<std::string, std::string>{};
}

Result<std::optional<std::string>> SqliteToolStore::get_tool_custom_path(const std::string& id) {
    std::string path;  // empty: no row, NULL or empty text alike
    TRY(with_connection_([&](sqlite3* db) -> Result<void> {
        Statement st(db, kGetCustomPath);
        if (!st.ok()) return std::unexpected(db_error(db));
        st.bind(1, id);
        int rc = st.step();
        if (rc == SQLITE_ROW) path = st.text(0).value_or("");
        else if (rc != SQLITE_DONE) return std::unexpected(db_error(db));
        return {};
    }));
    if (path.empty()) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(path));
}

Result<std::map<std::string, std::string>> SqliteToolStore::list_custom_paths() {
    std::map<std::string, std::string> out;
    TRY(with_connection_([&](sqlite3* db) -> Result<void> {
        Statement st(db, kListCustomPaths);
        if (!st.ok()) return std::unexpected(db_error(db));
        int rc;
        while ((rc = st.step()) == SQLITE_ROW) out[st.text(0).value_or("")] = st.text(1).value_or("");
        if (rc != SQLITE_DONE) return std::unexpected(db_error(db));
        return {};
    }));
    return out;
}

Result<void> SqliteToolStore::record_detected_tool(const std::string& id, const std::string& display_name,
                                                   const std::string& executable,
                                                   const std::optional<std::string>& version) {
    return with_connection_([&](sqlite3* db) {
        return execute(db, kRecordDetected, id, display_name, executable, [&](Statement& st) { st.bind(4, version); });
    });
}

Result<void> SqliteToolStore::upsert_tool_custom_path(const std::string& id, const std::string& display_name,
                                                      const std::string& executable,
                                                      const std::optional<std::string>& custom_path) {
    std::optional<std::string> value = custom_path && !custom_path->empty() ? custom_path : std::nullopt;
    return with_connection_([&](sqlite3* db) {
        return execute(db, kUpsertCustomPath, id, display_name, executable, [&](Statement& st) { st.bind(4, value); });
    });
}

Result<void> SqliteToolStore::upsert_tool_enabled(const std::string& id, const std::string& display_name,
                                                  const std::string& executable, bool enabled) {
    return with_connection_([&](sqlite3* db) {
        return execute(db, kUpsertEnabled, id, display_name, executable,
                       [&](Statement& st) { st.bind(4, std::int64_t{enabled ? 1 : 0}); });
    });
}

Result<std::vector<CliToolRow>> SqliteToolStore::list_cli_tools() {
    std::vector<CliToolRow> out;
    TRY(with_connection_([&](sqlite3* db) -> Result<void> {
        Statement st(db, kListRows);
        if (!st.ok()) return std::unexpected(db_error(db));
        int rc;
        while ((rc = st.step()) == SQLITE_ROW) out.push_back({st.text(0).value_or(""), st.text(1), st.text(2)});
        if (rc != SQLITE_DONE) return std::unexpected(db_error(db));
        return {};
    }));
    return out;
}

Result<std::optional<bool>> SqliteToolStore::tool_enabled_flag(const std::string& id) {
    std::optional<bool> out;
    TRY(with_connection_([&](sqlite3* db) -> Result<void> {
        Statement st(db, kEnabledFlag);
        if (!st.ok()) return std::unexpected(db_error(db));
        st.bind(1, id);
        int rc = st.step();
        if (rc == SQLITE_ROW) out = st.integer(0).value_or(1) != 0;
        else if (rc != SQLITE_DONE) return std::unexpected(db_error(db));
        return {};
    }));
    return out;
}

}  // namespace tarnlex::provider
