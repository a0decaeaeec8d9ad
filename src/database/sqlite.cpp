/*
 * Opens SQLite connections, runs statements on them and turns result codes into Result values. A
 * caller opens a Connection, prepares a statement or leases a cached one, binds its parameters,
 * steps, and reads the current row through getters that check the storage class first. Failures
 * are read from the connection handle at once, because SQLite keeps only the latest error there.
 * Deadline, statement cache and commit counter live on the heap, so a Connection can move while
 * SQLite still holds pointers to the deadline and the counter.
 */
#include "database/sqlite.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <limits>
#include <utility>

namespace tarnlex::database::sql {

namespace {

std::string_view type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Null";
    }
}

// One flag for each thread. The commit hook runs on the thread that commits, so it reads the flag
// of the thread doing the write.
thread_local bool t_uncounted = false;

}  // namespace

// Keeps the previous flag so that scopes nest: an inner scope puts back true and the outermost
// puts back false. The destructor must run on the constructing thread, and scopes must end in
// reverse order.
UncountedCommits::UncountedCommits() : outer_(std::exchange(t_uncounted, true)) {}
UncountedCommits::~UncountedCommits() { t_uncounted = outer_; }

// Call it straight after the failing call, since the next call on the same connection may replace
// the message. A null handle is what SQLite leaves when it could not allocate the connection.
AppError error_of(sqlite3* db) {
    if (db == nullptr) return AppError::database("out of memory", SQLITE_NOMEM);
    return AppError::database(sqlite3_errmsg(db), sqlite3_extended_errcode(db));
}

// ---- Statement -------------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), db_(other.db_) {}

// The statement held so far is finalized before its pointer is overwritten, or it would leak. The
// source is left with a null pointer, which its destructor skips.
Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        if (stmt_ != nullptr) sqlite3_finalize(stmt_);
        stmt_ = std::exchange(other.stmt_, nullptr);
        db_ = other.db_;
    }
    return *this;
}

Statement::~Statement() {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

AppError Statement::last_error() const { return error_of(db_); }

// Describes the value in the current row, for example "Invalid column type Null at index: 2, name:
// title (expected Text)". Column indexes count from 0, unlike bind parameters.
AppError Statement::type_error(int column, std::string_view wanted) const {
    const char* name = sqlite3_column_name(stmt_, column);
    return AppError::database(fmt::format("Invalid column type {} at index: {}, name: {} (expected {})",
                                          type_name(sqlite3_column_type(stmt_, column)), column,
                                          name != nullptr ? name : "?", wanted),
                              SQLITE_MISMATCH);
}

Result<void> Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's text may go
    // away before step(). The length is passed along, so the view needs no terminating zero.
    if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
        return std::unexpected(last_error());
    return {};
}

Result<void> Statement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return std::unexpected(last_error());
    return {};
}

Result<void> Statement::bind(int index, double value) {
    if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) return std::unexpected(last_error());
    return {};
}

Result<void> Statement::bind(int index, std::nullptr_t) {
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return std::unexpected(last_error());
    return {};
}

Result<void> Statement::bind(int index, const std::optional<std::string>& text) {
    if (text) return bind(index, std::string_view(*text));
    return bind(index, nullptr);
}

// Any code other than a row or the end becomes an error, a busy database included.
Result<bool> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(last_error());
}

Result<void> Statement::run() {
    // TRY leaves the function at the first failing step, so the loop ends only on completion or
    // error.
    while (TRY(step())) {
    }
    return {};
}

// SQLite answers the failure of the last step here again, so an error may belong to that step and
// not to the reset. Bound values survive a reset.
Result<void> Statement::reset() {
    if (sqlite3_reset(stmt_) != SQLITE_OK) return std::unexpected(last_error());
    return {};
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

ColumnType Statement::column_type(int column) const {
    switch (sqlite3_column_type(stmt_, column)) {
        case SQLITE_INTEGER: return ColumnType::Integer;
        case SQLITE_FLOAT: return ColumnType::Real;
        case SQLITE_TEXT: return ColumnType::Text;
        case SQLITE_BLOB: return ColumnType::Blob;
        default: return ColumnType::Null;
    }
}

Result<std::string_view> Statement::get_text_view(int column) const {
    // The type is checked before the text is fetched, because SQLite would otherwise convert a
    // number to text silently.
    if (column_type(column) != ColumnType::Text) return std::unexpected(type_error(column, "Text"));
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    // Asked after the text pointer, so that the size is that of the UTF-8 form just fetched.
    const int size = sqlite3_column_bytes(stmt_, column);
    return data != nullptr ? std::string_view(data, static_cast<std::size_t>(size)) : std::string_view();
}

Result<std::optional<std::string_view>> Statement::get_optional_text_view(int column) const {
    if (column_type(column) == ColumnType::Null) return std::optional<std::string_view>{};
    return TRY(get_text_view(column));
}

Result<std::string> Statement::get_text(int column) const { return std::string(TRY(get_text_view(column))); }

Result<std::optional<std::string>> Statement::get_optional_text(int column) const {
    auto text = TRY(get_optional_text_view(column));
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

Result<std::string> Statement::get_blob(int column) const {
    if (column_type(column) != ColumnType::Blob) return std::unexpected(type_error(column, "Blob"));
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
    const int size = sqlite3_column_bytes(stmt_, column);
    // SQLite gives a null pointer for a zero-length BLOB, which becomes an empty string here.
    return std::string(bytes ? bytes : "", bytes ? static_cast<std::size_t>(size) : 0);
}

Result<std::int64_t> Statement::get_i64(int column) const {
    if (column_type(column) != ColumnType::Integer) return std::unexpected(type_error(column, "Integer"));
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

Result<std::int32_t> Statement::get_i32(int column) const {
    const std::int64_t v = TRY(get_i64(column));
    // The value is read at full width and then checked, so nothing is cut off: 3000000000 is
    // refused here but accepted by get_u32.
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
        return std::unexpected(AppError::database(
            fmt::format("Integer {} out of range at index {}", v, column), SQLITE_RANGE));
    return static_cast<std::int32_t>(v);
}

Result<std::uint32_t> Statement::get_u32(int column) const {
    const std::int64_t v = TRY(get_i64(column));
    if (v < 0 || v > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(AppError::database(
            fmt::format("Integer {} out of range at index {}", v, column), SQLITE_RANGE));
    return static_cast<std::uint32_t>(v);
}

Result<std::uint64_t> Statement::get_u64(int column) const {
    const std::int64_t v = TRY(get_i64(column));
    // SQLite integers are signed 64-bit, so only negatives need refusing; the largest value that
    // can come back is 9223372036854775807.
    if (v < 0)
        return std::unexpected(AppError::database(
            fmt::format("Integer {} out of range at index {}", v, column), SQLITE_RANGE));
    return static_cast<std::uint64_t>(v);
}

Result<double> Statement::get_f64(int column) const {
    const ColumnType type = column_type(column);
    if (type == ColumnType::Real) return sqlite3_column_double(stmt_, column);
    // A whole number may be stored as an integer, so 3 reads as 3.0; text and NULL are still
    // errors.
    if (type == ColumnType::Integer) return static_cast<double>(sqlite3_column_int64(stmt_, column));
    return std::unexpected(type_error(column, "Real"));
}

Result<std::optional<double>> Statement::get_optional_f64(int column) const {
    if (column_type(column) == ColumnType::Null) return std::optional<double>{};
    return TRY(get_f64(column));
}

// Any nonzero integer is true, so 2 reads as true, while NULL is an error and not false.
Result<bool> Statement::get_bool(int column) const { return TRY(get_i64(column)) != 0; }

// ---- Connection ------------------------------------------------------------------------------

Result<Connection> Connection::open(const std::filesystem::path& path, OpenMode mode,
                                    std::chrono::milliseconds foreign_deadline) {
    const bool foreign = mode == OpenMode::ForeignReadOnly;
    // Another program's file name is never read as a URI with options of its own.
    int flags = (foreign ? 0 : SQLITE_OPEN_URI) | SQLITE_OPEN_NOMUTEX;
    // Both read-only modes leave out SQLITE_OPEN_CREATE, so a missing file is an error and no
    // empty database appears in its place.
    flags |= mode == OpenMode::ReadWriteCreate ? (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) : SQLITE_OPEN_READONLY;
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // The error is copied out before the close, since its text belongs to the handle. SQLite
        // usually returns a handle even when opening fails, and it must be closed too.
        AppError error = db != nullptr ? error_of(db) : AppError::database(sqlite3_errstr(rc), rc);
        sqlite3_close_v2(db);
        return std::unexpected(std::move(error));
    }
    sqlite3_extended_result_codes(db, 1);
    // Takes ownership before the settings below, so an early return closes the handle.
    Connection conn(db);
    if (foreign) {
        // A crafted schema cannot run functions with side effects from views or triggers, nor
        // corrupt what it reads; a query that runs too long is interrupted.
        if (sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr) != SQLITE_OK ||
            sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr) != SQLITE_OK)
            return std::unexpected(error_of(db));
        // The handler receives the address of this value, not of the Connection, so the address
        // stays right when conn is moved to the caller.
        conn.deadline_ = std::make_unique<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now() +
                                                                                  foreign_deadline);
        sqlite3_progress_handler(
            db, limits::kForeignProgressSteps,
            [](void* deadline) -> int {
                // A true result interrupts the running statement, which then fails in step(). The
                // limit counts from the open: with 5 seconds, a query started after 4 has about 1
                // left.
                return std::chrono::steady_clock::now() > *static_cast<std::chrono::steady_clock::time_point*>(deadline);
            },
            conn.deadline_.get());
    }
    return conn;
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), deadline_(std::move(other.deadline_)), cached_(std::move(other.cached_)),
      commits_(std::move(other.commits_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        // Cached statements go first; with statements still open, sqlite3_close_v2 would put off
        // the real close. The old deadline and counter are replaced only after their connection is
        // closed.
        cached_.reset();
        if (db_ != nullptr) sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
        deadline_ = std::move(other.deadline_);
        cached_ = std::move(other.cached_);
        commits_ = std::move(other.commits_);
    }
    return *this;
}

Connection::~Connection() {
    cached_.reset();
    if (db_ != nullptr) sqlite3_close_v2(db_);
}

Result<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
        return std::unexpected(error_of(db_));
    // SQLite reports success with no statement for text holding only blanks or comments, so that
    // case gets its own error.
    if (stmt == nullptr) return std::unexpected(AppError::database("empty statement", SQLITE_MISUSE));
    return Statement(stmt, db_);
}

Result<Connection::Lease> Connection::prepare_cached(std::string_view sql) {
    if (!cached_) cached_ = std::make_unique<std::map<std::string, Statement, std::less<>>>();
    auto it = cached_->find(sql);
    // A failed prepare returns before anything is stored. Map entries keep their address as others
    // are added, so leases already handed out stay valid.
    if (it == cached_->end()) it = cached_->emplace(std::string(sql), TRY(prepare(sql))).first;
    // Two live leases of the same SQL text would share one statement, so drop the first before
    // asking for it again.
    sqlite3_clear_bindings(it->second.stmt_);
    return Lease(it->second);
}

Connection::Lease::~Lease() {
    // The outcome of the last step was already reported to the user of the lease.
    if (stmt_ != nullptr) sqlite3_reset(stmt_->stmt_);
}

Result<void> Connection::exec(std::string_view sql) {
    // sqlite3_exec needs zero-terminated text, which a string_view does not promise.
    const std::string text(sql);
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        return std::unexpected(error_of(db_));
    return {};
}

// Sets how long SQLite waits on a locked database before it answers busy; zero or less means no
// waiting.
Result<void> Connection::set_busy_timeout(int milliseconds) {
    if (sqlite3_busy_timeout(db_, milliseconds) != SQLITE_OK) return std::unexpected(error_of(db_));
    return {};
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
// Counts the latest INSERT, UPDATE or DELETE; other statements leave the number as it was, so read
// it right after the write.
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

void Connection::count_commits() {
    // A second call keeps the running count and the address the hook already holds.
    if (commits_) return;
    commits_ = std::make_unique<std::atomic<std::uint64_t>>(0);
    sqlite3_commit_hook(
        db_,
        [](void* counter) -> int {
            // The release here pairs with the acquire in counted_commits(), which lets another
            // thread read the counter.
            if (!t_uncounted) static_cast<std::atomic<std::uint64_t>*>(counter)->fetch_add(1, std::memory_order_release);
            return 0;  // the commit goes ahead
        },
        commits_.get());
}

std::uint64_t Connection::counted_commits() const { return commits_ ? commits_->load(std::memory_order_acquire) : 0; }

Result<std::int64_t> Connection::data_version() {
    auto stmt = TRY(prepare_cached("PRAGMA data_version"));
    if (!TRY(stmt->step())) return std::unexpected(AppError::database("PRAGMA data_version answered no row"));
    return TRY(stmt->get_i64(0));
}

}  // namespace tarnlex::database::sql
