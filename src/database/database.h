#pragma once
// `sessions.db`: its connections, the schema chain, settings, snippets and the dashboard's queries,
// and records read from rows by their field lists.
// Its files in detail: docs/ARCHITECTURE.md, "Areas in detail".
//
// Owns sessions.db: its main read-write connection and read-only connection, each behind its own
// lock, the schema and its migration chain, and the small stores on it (settings, snippets,
// session rows, dashboard queries). Never puts a caller's value into SQL text; never waits for one
// lock while holding the other (a change stamp observed in a shared read only tries the main one).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"
#include "database/sqlite.h"
#include "database/value_sealer.h"

namespace tarnlex::database {

inline constexpr std::string_view kLogTarget = "tarnlex_lib::database";
inline constexpr std::string_view kDatabaseFileName = "sessions.db";

// The one refusal of work that needs the database before set-up made it; its display text is the
// message alone.
inline AppError not_initialized() { return AppError::custom("数据库尚未初始化"); }

class ConnectionHandle;
class Database;
class KeptTexts;

// What has been committed to the file, as its main connection knows it: the commits it counted
// (all its own but those under sql::UncountedCommits) and the data version it saw other
// connections move. Two equal stamps: nothing counted was committed between their observations.
struct ChangeStamp {
    std::uint64_t own = 0;
    std::int64_t others = 0;
    bool operator==(const ChangeStamp&) const = default;
};

// Where a shared read's snapshot stands: the read connection's data version in it (which moves at
// every commit of another connection, the main one's included) and the stamp observed last before
// it began.
struct SnapshotMark {
    std::int64_t version = 0;
    std::optional<ChangeStamp> known_before;
};
// Inside a SharedRead of db, the mark of its snapshot (begun here if nothing read yet). None
// outside one, in single-connection mode, or when the version cannot be read in a transaction.
std::optional<SnapshotMark> snapshot_mark(Database& db);

// One connection held under its handle's lock. If the holder's scope is left by an exception,
// the handle becomes poisoned and later lock attempts fail instead of touching a half-done state.
class ConnGuard {
public:
    ConnGuard(ConnGuard&& other) noexcept;
    ConnGuard& operator=(ConnGuard&&) = delete;
    ConnGuard(const ConnGuard&) = delete;
    ConnGuard& operator=(const ConnGuard&) = delete;
    ~ConnGuard();

    sql::Connection& conn() { return *conn_; }
    sql::Connection* operator->() { return conn_; }

private:
    friend class ConnectionHandle;
    ConnGuard(ConnectionHandle& handle, std::unique_lock<std::mutex> lock);
    ConnectionHandle* handle_;
    sql::Connection* conn_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_at_entry_;
};

// A connection and its lock. Operations take a handle and lock it for their statements only.
class ConnectionHandle {
public:
    explicit ConnectionHandle(sql::Connection conn) : conn_(std::move(conn)) {}
    ConnectionHandle(const ConnectionHandle&) = delete;
    ConnectionHandle& operator=(const ConnectionHandle&) = delete;

    // The text a poisoned lock reports, empty while it is healthy.
    std::optional<std::string> poison_text() const;

private:
    friend class ConnGuard;
    friend class SharedRead;
    friend Result<ConnGuard> lock_conn(ConnectionHandle& handle);
    friend Result<ConnGuard> lock_read_conn(ConnectionHandle& handle);
    friend class Database;
    Result<ConnGuard> lock(std::string_view poisoned_wording);
    Result<ConnGuard> lock_now(std::string_view poisoned_wording);
    // The lock if it is free and healthy, else none; never waits, never counts as a refusal.
    std::optional<ConnGuard> try_lock();
    void poison();

    std::mutex mutex_;
    sql::Connection conn_;
    mutable std::mutex poison_mutex_;
    std::optional<std::string> poison_;
};

// While one lives on a thread, a connection lock held elsewhere is not waited for there: the
// lock fails at once, and the scope remembers it. Work that must not wait (a request on a
// server's own thread) tries under one, and goes to wait elsewhere when it was refused.
class NoWaitScope {
public:
    NoWaitScope();
    ~NoWaitScope();
    NoWaitScope(const NoWaitScope&) = delete;
    NoWaitScope& operator=(const NoWaitScope&) = delete;

    // A lock was refused on this thread since the scope began.
    bool refused() const { return refused_; }

private:
    friend class ConnectionHandle;
    NoWaitScope* outer_;
    bool refused_ = false;
};

// While one lives on a thread, that thread's statements on the database's read connection run in
// one read transaction: one snapshot, whose log locks are taken once instead of at every
// statement. The first read locks the connection (under a NoWaitScope as any lock: refused when
// it is held elsewhere) and keeps it to the scope's end, where the snapshot ends too; so whatever
// was committed before the scope began is seen in it. Nothing is shared in single-connection
// mode, where the thread's writes would join the transaction. Only for work that reads, on this
// thread alone, and hands no read to another thread to wait for.
class SharedRead {
public:
    explicit SharedRead(Database& db);
    ~SharedRead();
    SharedRead(const SharedRead&) = delete;
    SharedRead& operator=(const SharedRead&) = delete;

private:
    friend class ConnectionHandle;
    friend std::optional<SnapshotMark> snapshot_mark(Database& db);
    SharedRead* outer_;
    ConnectionHandle* handle_ = nullptr;
    std::optional<ConnGuard> guard_;
    // The database's last observed stamp when this read began, before its snapshot did.
    std::optional<ChangeStamp> known_before_;
};

// Locks a handle; a poisoned one fails with Custom "数据库锁已中毒: {}". Under a NoWaitScope, a
// lock held elsewhere fails with Custom "数据库正忙".
Result<ConnGuard> lock_conn(ConnectionHandle& handle);
// The same with the read connection's wording "数据库只读锁已中毒: {}".
Result<ConnGuard> lock_read_conn(ConnectionHandle& handle);

// The database handle shared by every subsystem through AppState.
class Database {
public:
    // Opens sessions.db read-write (created when missing) in WAL mode with the busy time-out,
    // migrates it, then opens the read-only second connection; if that fails, reads share the
    // main connection and its lock (logged). Any failure before the read connection is returned.
    static Result<std::shared_ptr<Database>> open(const std::filesystem::path& path);
    // Builds the handle over connections opened elsewhere; without a read connection, both
    // handles are the main one.
    Database(std::filesystem::path path, sql::Connection main, std::optional<sql::Connection> read);
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    const std::filesystem::path& path() const { return path_; }
    ConnectionHandle& main() { return main_; }
    // The read-only connection, or the main one in single-connection mode.
    ConnectionHandle& read() { return read_ ? *read_ : main_; }
    bool single_connection() const { return !read_; }

    // Installed once at set-up, before the handle is shared.
    void set_sealer(std::shared_ptr<const ValueSealer> sealer);
    // The installed sealer, or null when no key service was installed.
    std::shared_ptr<const ValueSealer> sealer() const;

    // The stamp as of now, observed on the main connection when its lock is free (it is not
    // waited for), and then kept as the last observed; none when it is held or cannot be read.
    std::optional<ChangeStamp> observe_changes();
    std::optional<ChangeStamp> last_observed() const;
    // The texts made from this database's rows kept for reuse (kept_texts.h).
    KeptTexts& kept_texts() { return *kept_texts_; }

    ~Database();

private:
    std::filesystem::path path_;
    ConnectionHandle main_;
    std::unique_ptr<ConnectionHandle> read_;
    mutable std::mutex observed_mutex_;
    std::optional<ChangeStamp> last_observed_;
    std::unique_ptr<KeptTexts> kept_texts_;
    mutable std::mutex sealer_mutex_;
    std::shared_ptr<const ValueSealer> sealer_;
};

}  // namespace tarnlex::database
