#pragma once
// A thin RAII layer over SQLite's C API: connection, statement, bind, step, typed column reads.
// sqlite3.h stays in sqlite.cpp; every SQL failure becomes AppError::database with SQLite's text.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "database/limits.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tarnlex::database::sql {

enum class ColumnType { Integer, Real, Text, Blob, Null };

// One prepared statement. Values go in only through bind(); the SQL text is fixed at prepare.
class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters count from 1, as in "?1".
    Result<void> bind(int index, std::string_view text);
    Result<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Result<void> bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Result<void> bind(int index, std::int64_t value);
    Result<void> bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Result<void> bind(int index, double value);
    Result<void> bind(int index, std::nullptr_t);
    Result<void> bind(int index, const std::optional<std::string>& text);

    // Binds every argument in order, starting at ?1.
    template <class... A>
    Result<void> bind_all(const A&... values) {
        int index = 0;
        Result<void> result;
        ((result ? (void)(result = bind(++index, values)) : (void)0), ...);
        return result;
    }

    // Advances one row: true when a row is ready, false when the statement is done.
    Result<bool> step();
    // Runs the statement to its end, ignoring rows; for INSERT/UPDATE/DELETE.
    Result<void> run();
    Result<void> reset();

    int column_count() const;
    ColumnType column_type(int column) const;
    // Typed reads, strict as a row mapper needs them: a value of another storage class
    // (NULL included, except in the optional forms) is an error naming the column.
    Result<std::string> get_text(int column) const;
    Result<std::optional<std::string>> get_optional_text(int column) const;
    // The same without a copy: the text stays valid until the next step() or reset().
    Result<std::string_view> get_text_view(int column) const;
    Result<std::optional<std::string_view>> get_optional_text_view(int column) const;
    // The bytes of a BLOB column.
    Result<std::string> get_blob(int column) const;
    Result<std::int64_t> get_i64(int column) const;
    Result<std::int32_t> get_i32(int column) const;
    Result<std::uint32_t> get_u32(int column) const;
    Result<std::uint64_t> get_u64(int column) const;
    Result<double> get_f64(int column) const;
    Result<std::optional<double>> get_optional_f64(int column) const;
    Result<bool> get_bool(int column) const;

private:
    friend class Connection;
    Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
    AppError last_error() const;
    AppError type_error(int column, std::string_view wanted) const;
    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* db_ = nullptr;
};

// ForeignReadOnly is another program's database: read-only, its schema not trusted to run
// functions with side effects, defensive against a crafted file, and every statement stopped once
// foreign_deadline (limits::kForeignQueryDeadline unless a test asks) has passed since the open
// (one connection per operation).
enum class OpenMode { ReadWriteCreate, ReadOnly, ForeignReadOnly };

// While one lives on a thread, the commits that thread makes are not counted by a connection that
// counts its commits (count_commits): for writes no kept read depends on, such as an audit's rows.
class UncountedCommits {
public:
    UncountedCommits();
    ~UncountedCommits();
    UncountedCommits(const UncountedCommits&) = delete;
    UncountedCommits& operator=(const UncountedCommits&) = delete;

private:
    bool outer_;
};

// One SQLite connection, opened without SQLite's own mutex: callers guard it with their lock.
class Connection {
public:
    static Result<Connection> open(const std::filesystem::path& path, OpenMode mode,
                                   std::chrono::milliseconds foreign_deadline = limits::kForeignQueryDeadline);
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    Result<Statement> prepare(std::string_view sql);
    // A statement run often, prepared once and kept with this connection. The lease hands it out
    // with its bindings cleared and resets it when dropped, so no read stays open between uses;
    // it is valid while the caller holds the connection's lock.
    class Lease {
    public:
        explicit Lease(Statement& stmt) : stmt_(&stmt) {}
        Lease(Lease&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
        Lease& operator=(Lease&&) = delete;
        ~Lease();
        Statement* operator->() { return stmt_; }
        Statement& operator*() { return *stmt_; }

    private:
        Statement* stmt_;
    };
    Result<Lease> prepare_cached(std::string_view sql);
    // Runs one or more statements that take no parameters (schema text, pragmas, BEGIN/COMMIT).
    Result<void> exec(std::string_view sql);
    // Prepares, binds and runs one statement; answers the number of changed rows.
    template <class... A>
    Result<std::int64_t> execute(std::string_view sql, const A&... values) {
        auto stmt = TRY(prepare(sql));
        TRY(stmt.bind_all(values...));
        TRY(stmt.run());
        return changes();
    }
    Result<void> set_busy_timeout(int milliseconds);
    std::int64_t changes() const;
    std::int64_t last_insert_rowid() const;
    bool in_transaction() const;
    // From now on every commit of this connection is counted, but those made under UncountedCommits
    // (and a commit that then fails, counted all the same).
    void count_commits();
    // The commits counted so far; 0 while they are not counted.
    std::uint64_t counted_commits() const;
    // SQLite's data version: it moves when another connection, of this process or another, has
    // committed since this connection's previous transaction began, never for its own commits. In
    // a transaction, it is that of the transaction's start.
    Result<std::int64_t> data_version();

private:
    explicit Connection(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
    // The end of a foreign connection's time, where its progress handler can reach it.
    std::unique_ptr<std::chrono::steady_clock::time_point> deadline_;
    // Finalized before the connection closes.
    std::unique_ptr<std::map<std::string, Statement, std::less<>>> cached_;
    // Where SQLite's commit hook counts, kept in place as the connection moves.
    std::unique_ptr<std::atomic<std::uint64_t>> commits_;
};

// Wraps SQLite's current error of a connection.
AppError error_of(sqlite3* db);

}  // namespace tarnlex::database::sql
