#include "database/database.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "core/log.h"
#include "core/say.h"
#include "database/kept_texts.h"
#include "database/limits.h"
#include "database/schema.h"

namespace tarnlex::database {

namespace {
// What a lock reports once a holder failed inside it.
constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

// The session history is the user's alone: the file is made 0600 before SQLite opens it, and
// SQLite gives its -wal and -shm files the database file's mode. Older versions left 0644 files,
// which are narrowed here too. Failures only cost privacy, so they are logged, not fatal.
void make_owner_only(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        auto file = path.string() + suffix;
        if (::chmod(file.c_str(), 0600) != 0 && errno != ENOENT)
            core::log::warn(kLogTarget, "无法把 {} 的权限收紧为 0600: {}", file, std::strerror(errno));
    }
}
}  // namespace

ConnGuard::ConnGuard(ConnectionHandle& handle, std::unique_lock<std::mutex> lock)
    : handle_(&handle), conn_(&handle.conn_), lock_(std::move(lock)),
      uncaught_at_entry_(std::uncaught_exceptions()) {}

ConnGuard::ConnGuard(ConnGuard&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), conn_(other.conn_), lock_(std::move(other.lock_)),
      uncaught_at_entry_(other.uncaught_at_entry_) {}

ConnGuard::~ConnGuard() {
    if (handle_ != nullptr && lock_.owns_lock() && std::uncaught_exceptions() > uncaught_at_entry_)
        handle_->poison();
}

std::optional<std::string> ConnectionHandle::poison_text() const {
    std::lock_guard guard(poison_mutex_);
    return poison_;
}

void ConnectionHandle::poison() {
    std::lock_guard guard(poison_mutex_);
    poison_ = std::string(kPoisonedLockText);
}

namespace {
thread_local NoWaitScope* t_no_wait = nullptr;
thread_local SharedRead* t_shared_read = nullptr;

// A shared read's BEGIN and COMMIT, run at every call of an agent: prepared once.
Result<void> run_cached(sql::Connection& conn, std::string_view statement) {
    auto stmt = TRY(conn.prepare_cached(statement));
    return stmt->run();
}
}  // namespace

NoWaitScope::NoWaitScope() : outer_(std::exchange(t_no_wait, this)) {}

NoWaitScope::~NoWaitScope() {
    t_no_wait = outer_;
    if (outer_ && refused_) outer_->refused_ = true;
}

Result<ConnGuard> ConnectionHandle::lock(std::string_view poisoned_wording) {
    for (auto* shared = t_shared_read; shared; shared = shared->outer_) {
        if (shared->handle_ != this) continue;
        // The thread's shared read holds the connection: the guard borrows it. The first read
        // takes it and begins the transaction (deferred: its snapshot is the one this read sees).
        if (shared->guard_) return ConnGuard(*this, std::unique_lock<std::mutex>());
        auto own = lock_now(poisoned_wording);
        if (!own) return own;
        if (auto begun = run_cached((*own).conn(), "BEGIN"); !begun) {
            core::log::warn(kLogTarget, "共享读事务未能开始: {}", begun.error().detail());
            return own;
        }
        shared->guard_.emplace(std::move(*own));
        return ConnGuard(*this, std::unique_lock<std::mutex>());
    }
    return lock_now(poisoned_wording);
}

Result<ConnGuard> ConnectionHandle::lock_now(std::string_view poisoned_wording) {
    std::unique_lock lock(mutex_, std::defer_lock);
    if (!t_no_wait) {
        lock.lock();
    } else if (!lock.try_lock()) {
        t_no_wait->refused_ = true;
        return std::unexpected(AppError::custom(core::say("database.busy", "数据库正忙")));
    }
    if (auto text = poison_text())
        return std::unexpected(AppError::custom(fmt::format("{}: {}", poisoned_wording, *text)));
    return ConnGuard(*this, std::move(lock));
}

std::optional<ConnGuard> ConnectionHandle::try_lock() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || poison_text()) return std::nullopt;
    return ConnGuard(*this, std::move(lock));
}

Result<ConnGuard> lock_conn(ConnectionHandle& handle) { return handle.lock("数据库锁已中毒"); }
Result<ConnGuard> lock_read_conn(ConnectionHandle& handle) { return handle.lock("数据库只读锁已中毒"); }

SharedRead::SharedRead(Database& db) : outer_(std::exchange(t_shared_read, this)) {
    if (db.single_connection()) return;
    // Inside another on the same connection, the outer one is the read.
    for (auto* shared = outer_; shared; shared = shared->outer_)
        if (shared->handle_ == &db.read()) return;
    handle_ = &db.read();
    known_before_ = db.last_observed();
}

SharedRead::~SharedRead() {
    t_shared_read = outer_;
    if (!guard_) return;
    auto& conn = guard_->conn();
    // A snapshot left open would keep later reads from seeing any change: it ends whatever happens.
    if (auto ended = run_cached(conn, "COMMIT"); !ended) {
        core::log::warn(kLogTarget, "共享读事务未能结束: {}", ended.error().detail());
        (void)conn.exec("ROLLBACK");
    }
    if (conn.in_transaction()) handle_->poison();
}

std::optional<SnapshotMark> snapshot_mark(Database& db) {
    SharedRead* holder = nullptr;
    for (auto* shared = t_shared_read; shared && !holder; shared = shared->outer_)
        if (shared->handle_ == &db.read()) holder = shared;
    if (!holder || db.single_connection()) return std::nullopt;
    auto guard = lock_read_conn(db.read());
    if (!guard) return std::nullopt;
    auto version = guard->conn().data_version();
    // Outside a transaction (its BEGIN failed) the reads that follow would each see their own state.
    if (!version || !guard->conn().in_transaction()) return std::nullopt;
    return SnapshotMark{*version, holder->known_before_};
}

namespace {
// The main connection, counting its commits from the start.
sql::Connection counting(sql::Connection conn) {
    conn.count_commits();
    return conn;
}
}  // namespace

Database::Database(std::filesystem::path path, sql::Connection main, std::optional<sql::Connection> read)
    : path_(std::move(path)), main_(counting(std::move(main))), kept_texts_(std::make_unique<KeptTexts>()) {
    if (read) read_ = std::make_unique<ConnectionHandle>(std::move(*read));
    // The first reads have a stamp from before them to keep their texts by.
    observe_changes();
}

Database::~Database() = default;

std::optional<ChangeStamp> Database::observe_changes() {
    auto guard = main_.try_lock();
    // Inside a transaction the version would be of its start, and the count may still move.
    if (!guard || guard->conn().in_transaction()) return std::nullopt;
    // Read in a transaction of its own: the version then counts what others committed until now.
    auto others = guard->conn().data_version();
    if (!others) return std::nullopt;
    const ChangeStamp stamp{guard->conn().counted_commits(), *others};
    std::lock_guard lock(observed_mutex_);
    last_observed_ = stamp;
    return stamp;
}

std::optional<ChangeStamp> Database::last_observed() const {
    std::lock_guard lock(observed_mutex_);
    return last_observed_;
}

Result<std::shared_ptr<Database>> Database::open(const std::filesystem::path& path) {
    const int busy_ms = static_cast<int>(limits::kBusyTimeout.count());
    make_owner_only(path);
    auto main = TRY(sql::Connection::open(path, sql::OpenMode::ReadWriteCreate));
    // Switching to WAL rewrites the file header, so a newer file is refused before that.
    TRY(schema::refuse_if_newer(main));
    {
        // The pragma answers the mode now in force as a row; reading it makes the change happen.
        auto stmt = TRY(main.prepare("PRAGMA journal_mode = WAL"));
        TRY(stmt.step());
    }
    TRY(main.set_busy_timeout(busy_ms));
    TRY(migrate_schema(main));

    std::optional<sql::Connection> read;
    if (auto opened = sql::Connection::open(path, sql::OpenMode::ReadOnly)) {
        (void)opened->set_busy_timeout(busy_ms);  // a failure here only costs waiting behaviour
        read = std::move(*opened);
    } else {
        core::log::warn(kLogTarget, "只读连接打开失败，降级共用主连接（单锁模式）: {}", opened.error().detail());
    }
    return std::make_shared<Database>(path, std::move(main), std::move(read));
}

void Database::set_sealer(std::shared_ptr<const ValueSealer> sealer) {
    std::lock_guard guard(sealer_mutex_);
    sealer_ = std::move(sealer);
}

std::shared_ptr<const ValueSealer> Database::sealer() const {
    std::lock_guard guard(sealer_mutex_);
    return sealer_;
}

}  // namespace tarnlex::database
