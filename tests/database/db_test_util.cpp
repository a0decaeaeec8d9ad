/*
 * Runs SQL for the data store tests and turns the results into text, so that one value or a whole
 * database can be compared as strings. Reads go through rows(), which prepares, steps and renders
 * each value with cell(); scalar_raw() keeps the first value, while the two dumps fold rows into
 * sorted lines. SQL errors become test failures, except that open_raw throws. TestDb uses the same
 * helpers under the lock of its main connection, and its db stays null if opening fails.
 */
#include "database/db_test_util.h"

#include <fmt/format.h>

#include <vector>

namespace tarnlex::database::testing {

namespace {

// Checking the column type first is what makes the dereferences valid. NULL and a stored "-"
// render alike, and blobs are equal whatever their bytes.
std::string cell(const sql::Statement& stmt, int column) {
    switch (stmt.column_type(column)) {
        case sql::ColumnType::Null: return "-";
        case sql::ColumnType::Integer: return std::to_string(*stmt.get_i64(column));
        case sql::ColumnType::Real: return fmt::format("{}", *stmt.get_f64(column));
        case sql::ColumnType::Text: return *stmt.get_text(column);
        case sql::ColumnType::Blob: return "<blob>";
    }
    return "?";
}

std::vector<std::vector<std::string>> rows(sql::Connection& conn, const std::string& sql,
                                           const std::string& param = {}) {
    auto stmt = conn.prepare(sql);
    EXPECT_TRUE(stmt) << sql << ": " << stmt.error().display();
    if (!stmt) return {};
    // An empty param means none is bound, and SQLite then reads ?1 as NULL.
    if (!param.empty()) {
        EXPECT_TRUE(stmt->bind(1, param));
    }
    std::vector<std::vector<std::string>> out;
    while (true) {
        auto row = stmt->step();
        EXPECT_TRUE(row) << sql << ": " << row.error().display();
        // An error ends the loop like the last row does; rows already read are still returned,
        // with the test marked as failed.
        if (!row || !*row) break;
        std::vector<std::string> values;
        for (int i = 0; i < stmt->column_count(); ++i) values.push_back(cell(*stmt, i));
        out.push_back(std::move(values));
    }
    return out;
}

}  // namespace

TestDb::TestDb() {
    auto opened = Database::open(path());
    if (!opened) {
        ADD_FAILURE() << opened.error().display();
        return;
    }
    db = *opened;
}

// A failed ASSERT returns from this function only, so the calling test carries on.
void TestDb::exec(const std::string& sql) {
    auto guard = lock_conn(db->main());
    ASSERT_TRUE(guard);
    auto done = guard->conn().exec(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().display();
}

std::string TestDb::scalar(const std::string& sql) {
    auto guard = lock_conn(db->main());
    return scalar_raw(guard->conn(), sql);
}

sql::Connection open_raw(const std::filesystem::path& path) {
    auto conn = sql::Connection::open(path, sql::OpenMode::ReadWriteCreate);
    if (!conn) throw std::runtime_error(conn.error().display());
    // Durability is not under test here; skipping fsync keeps the many-chain tests quick.
    (void)conn->exec("PRAGMA synchronous = OFF");
    return std::move(*conn);
}

void exec_raw(sql::Connection& conn, const std::string& sql) {
    auto done = conn.exec(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().display();
}

std::string scalar_raw(sql::Connection& conn, const std::string& sql) {
    auto all = rows(conn, sql);
    if (all.empty()) return "<none>";
    return all.front().front() == "-" ? "NULL" : all.front().front();
}

std::string dump_schema(sql::Connection& conn) {
    std::string out;
    for (const auto& t : rows(conn, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name")) {
        const std::string& table = t[0];
        out += "table " + table + "\n";
        for (const auto& c : rows(conn, "SELECT cid, name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)", table))
            out += fmt::format("  column {} {} type={} notnull={} default={} pk={}\n", c[0], c[1], c[2], c[3], c[4], c[5]);
        for (const auto& i : rows(conn, "SELECT name, \"unique\", origin, partial FROM pragma_index_list(?1) ORDER BY name", table)) {
            std::string cols;
            for (const auto& k : rows(conn, "SELECT name, \"desc\", \"key\" FROM pragma_index_xinfo(?1) ORDER BY seqno", i[0])) {
                // index_xinfo also lists columns stored beside the key, such as the rowid, with
                // key 0.
                if (k[2] != "1") continue;
                if (!cols.empty()) cols += ",";
                // An index on a and b descending gives "a,b DESC".
                cols += k[0] + (k[1] == "1" ? " DESC" : "");
            }
            out += fmt::format("  index {} unique={} origin={} partial={} columns={}\n", i[0], i[1], i[2], i[3], cols);
        }
    }
    for (const std::string table : {"app_config", "settings"})
        for (const auto& r : rows(conn, "SELECT key, value FROM " + table + " ORDER BY key"))
            out += fmt::format("row {} {}={}\n", table, r[0], r[1]);
    return out;
}

std::string dump_data(sql::Connection& conn) {
    std::string out;
    for (const auto& t : rows(conn, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name")) {
        out += "table " + t[0] + "\n";
        // Timestamps written by defaults differ between runs; compare everything else.
        for (const auto& r : rows(conn, "SELECT * FROM " + t[0] + " ORDER BY 1, 2")) {
            std::string line = " ";
            // "2025-01-02 03:04:05" has 19 characters, a dash at 4 and a colon at 13. The length
            // check comes first, so the indexing stays in range.
            for (const auto& v : r) line += " " + (v.size() == 19 && v[4] == '-' && v[13] == ':' ? std::string("<time>") : v);
            out += line + "\n";
        }
    }
    return out;
}

}  // namespace tarnlex::database::testing
