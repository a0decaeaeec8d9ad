#include "mcp_host/audit_log.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/json_utils.h"
#include "core/log.h"
#include "core/text.h"
#include "database/database.h"
#include "mcp_host/limits.h"
#include "mcp_host/log_target.h"

namespace tarnlex::mcp_host {
namespace {

// Arguments whose values are secrets of the user: what is typed into a page (passwords among it),
// cookies, and storage items.
struct RedactedArg {
    std::string_view tool;
    std::string_view key;
};
constexpr std::array<RedactedArg, 3> kRedactedArgs = {
    RedactedArg{"browser_type", "text"}, RedactedArg{"browser_set_cookies", "cookies"},
    RedactedArg{"browser_storage_set", "items"}};

// Only the tools with secrets among their arguments pay for a copy.
std::string audit_text(std::string_view tool, const nlohmann::json& args) {
    for (const auto& redacted : kRedactedArgs) {
        if (tool != redacted.tool || !args.is_object() || !args.contains(redacted.key)) continue;
        nlohmann::json kept = args;
        kept[redacted.key] = "[redacted]";
        return core::dump_json(kept);
    }
    return core::dump_json(args);
}

struct AuditRow {
    std::shared_ptr<database::Database> db;
    std::string source, tool, params, verdict;
    std::optional<std::string> error;
    std::int64_t duration_ms = 0;
};

// The connection's synchronous level for one batch, then the one it had. An audit commit only
// appends to the write-ahead log: it waits for no disk flush, so the connection's lock (which the
// tools share) is held for microseconds, not a flush's milliseconds. The log reaches the disk at
// the next flush below, at any other commit of the connection (which keeps its own level), or at a
// checkpoint. A crash of the application loses at most the rows of the last kAuditGatherDelay
// (still queued); a crash of the system at most those of the last kAuditSyncDelay.
class UnflushedCommits {
public:
    explicit UnflushedCommits(database::sql::Connection& conn) : conn_(conn) {
        if (auto stmt = conn_.prepare("PRAGMA synchronous"); stmt && stmt->step().value_or(false))
            if (auto level = stmt->get_i64(0)) kept_ = *level;
        if (kept_) (void)conn_.exec("PRAGMA synchronous = NORMAL");
    }
    ~UnflushedCommits() {
        if (kept_) (void)conn_.exec(fmt::format("PRAGMA synchronous = {}", *kept_));
    }
    UnflushedCommits(const UnflushedCommits&) = delete;
    UnflushedCommits& operator=(const UnflushedCommits&) = delete;

private:
    database::sql::Connection& conn_;
    std::optional<std::int64_t> kept_;
};

// Writes a batch of one database in one transaction; a failure is logged for each row it lost.
void write_batch(database::Database& db, const std::vector<AuditRow>& rows) {
    auto failed = [&](const AuditRow& row, const AppError& e) {
        core::log::warn(kLogTarget, "写 mcp_audit_log 失败 ({}): {}", row.tool, e.display());
    };
    // No kept answer reads the audit: its rows leave them good.
    database::sql::UncountedCommits uncounted;
    auto guard = database::lock_conn(db.main());
    if (!guard) {
        for (const auto& row : rows) failed(row, guard.error());
        return;
    }
    auto& conn = guard->conn();
    UnflushedCommits unflushed(conn);
    if (auto begun = conn.exec("BEGIN IMMEDIATE"); !begun) {
        for (const auto& row : rows) failed(row, begun.error());
        return;
    }
    // Prepared once per connection: parsing the statement cost more than the row's insert.
    auto insert = conn.prepare_cached("INSERT INTO mcp_audit_log (source, tool, params_truncated, result, verdict, error, "
                                      "duration_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    for (const auto& row : rows) {
        if (!insert) {
            failed(row, insert.error());
            continue;
        }
        const std::string_view result = row.error ? "error" : "ok";
        auto inserted = (*insert)->bind_all(row.source, row.tool, row.params, result, row.verdict, row.error, row.duration_ms);
        if (inserted) inserted = (*insert)->run();
        (void)(*insert)->reset();
        if (!inserted) failed(row, inserted.error());
    }
    if (auto committed = conn.exec("COMMIT"); !committed) {
        for (const auto& row : rows) failed(row, committed.error());
        (void)conn.exec("ROLLBACK");
    }
}

// Brings the write-ahead log, and the rows in it, to the disk. A flush of the file itself, not a
// checkpoint: it holds no lock the tools wait on, and a reader that keeps an old snapshot cannot
// make it skip the flush. Rows a checkpoint already moved into the database file were flushed by it.
void flush_to_disk(const database::Database& db) {
    const auto log = db.path().string() + "-wal";
    const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;  // no log: nothing waits in one
    if (::fdatasync(fd) != 0) core::log::warn(kLogTarget, "mcp_audit_log 落盘失败: {}", AppError::io_errno(errno).display());
    ::close(fd);
}

class AuditWriter {
public:
    void push(AuditRow row) {
        std::lock_guard lock(mutex_);
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        queue_.push_back(std::move(row));
        ++queued_;
        // The first row of a burst wakes the writer, which then gathers the burst's rows: a call
        // costs no wake-up of its own.
        if (queue_.size() == 1 || queue_.size() >= limits::kAuditBatchRows) wake_.notify_all();
    }

    // Waits for the rows queued so far, then brings them to the disk.
    void flush() {
        std::vector<std::weak_ptr<database::Database>> unflushed;
        {
            std::unique_lock lock(mutex_);
            const auto target = queued_;
            ++flushing_;
            wake_.notify_all();
            done_.wait(lock, [&] { return written_ >= target; });
            --flushing_;
            unflushed = std::exchange(unflushed_, {});
        }
        for (const auto& weak : unflushed)
            if (auto db = weak.lock()) flush_to_disk(*db);
    }

private:
    void run() {
        for (;;) {
            std::vector<AuditRow> batch;
            std::vector<std::weak_ptr<database::Database>> due;
            {
                std::unique_lock lock(mutex_);
                auto queued = [&] { return !queue_.empty(); };
                if (unflushed_.empty()) wake_.wait(lock, queued);
                else wake_.wait_until(lock, flush_due_, queued);
                if (!queue_.empty())
                    wake_.wait_for(lock, limits::kAuditGatherDelay,
                                   [&] { return flushing_ > 0 || queue_.size() >= limits::kAuditBatchRows; });
                while (!queue_.empty() && batch.size() < limits::kAuditBatchRows) {
                    batch.push_back(std::move(queue_.front()));
                    queue_.pop_front();
                }
                if (!unflushed_.empty() && std::chrono::steady_clock::now() >= flush_due_) due = std::exchange(unflushed_, {});
            }
            for (const auto& weak : due)
                if (auto db = weak.lock()) flush_to_disk(*db);
            // Rows of one database in queue order share a transaction.
            std::vector<std::shared_ptr<database::Database>> touched;
            for (std::size_t start = 0; start < batch.size();) {
                std::size_t end = start;
                std::vector<AuditRow> same;
                // Compared with a copy: the first row's pointer is moved out with the row.
                const auto db = batch[start].db;
                while (end < batch.size() && batch[end].db == db) same.push_back(std::move(batch[end++]));
                write_batch(*db, same);
                if (std::find(touched.begin(), touched.end(), db) == touched.end()) touched.push_back(db);
                start = end;
            }
            std::lock_guard lock(mutex_);
            for (const auto& db : touched) {
                if (unflushed_.empty()) flush_due_ = std::chrono::steady_clock::now() + limits::kAuditSyncDelay;
                const bool listed = std::any_of(unflushed_.begin(), unflushed_.end(),
                                                [&](const auto& weak) { return weak.lock() == db; });
                if (!listed) unflushed_.push_back(db);
            }
            written_ += batch.size();
            done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::deque<AuditRow> queue_;
    std::uint64_t queued_ = 0, written_ = 0;
    int flushing_ = 0;  // callers of flush() waiting: the rows go now
    // Databases with committed rows not yet flushed to the disk, and when they are due.
    std::vector<std::weak_ptr<database::Database>> unflushed_;
    std::chrono::steady_clock::time_point flush_due_;
    std::thread thread_;
};

// Lives until the process ends, like the runtime pools: its thread is never joined.
AuditWriter& audit_writer() {
    static auto* writer = new AuditWriter();
    return *writer;
}

}  // namespace

void audit_insert(std::shared_ptr<database::Database> db, std::string_view source, std::string_view tool,
                  const nlohmann::json& args, std::string_view verdict, const std::optional<std::string>& error,
                  std::int64_t duration_ms) {
    if (!db) return;
    std::string params;
    try {
        params = audit_text(tool, args);
    } catch (const std::exception&) {
        params.clear();  // not representable as JSON text: the row says so by an empty text
    }
    params.resize(core::utf8_prefix(params, limits::kAuditArgsChars).size());
    audit_writer().push({std::move(db), std::string(source), std::string(tool), std::move(params), std::string(verdict),
                         error, duration_ms});
}

void flush_audit() { audit_writer().flush(); }

}  // namespace tarnlex::mcp_host
