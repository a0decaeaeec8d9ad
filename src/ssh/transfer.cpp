/*
 * Copies one file per call over SFTP, chunk by chunk, on the calling thread. Both workers run the
 * copy inside a lambda that yields the byte count or an error text, so every early return meets
 * the same ending: the session is closed, then finish() clears the cancel mark and sends the final
 * event. Cancelling is cooperative: the registry is asked after each written chunk, so a mark that
 * arrives after the last of these checks no longer stops the copy.
 */
#include "ssh/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>

#include "core/say.h"
#include "core/text.h"
#include "secrets/private_files.h"
#include "ssh/limits.h"
#include "ssh/sftp.h"

namespace tarnlex::ssh::sftp {

namespace {

using secrets::errno_text;
using secrets::UniqueFd;

// Keeps the low 24 bits, padded to six digits: 0x2a gives "00002a". One generator per thread, so
// concurrent workers need no lock.
std::string random_hex() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format("{:06x}", rng() & 0xFFFFFF);
}

// Sends "running" events: the first chunk always, then at most one per interval, and the one
// where the copy reaches its total.
class Throttle {
public:
    Throttle(const ProgressSink& sink, TransferProgress base) : sink_(sink), base_(std::move(base)) {
        auto now = Clock::now();
        // Set one interval into the past so that the first chunk passes the test in after_chunk;
        // the condition keeps last_ from falling before the clock's epoch.
        last_ = now.time_since_epoch() >= limits::kProgressInterval ? now - limits::kProgressInterval : now;
    }
    void after_chunk(std::uint64_t transferred, std::uint64_t total) {
        auto now = Clock::now();
        // A download of unannounced size has total 0, which no chunk that was read can match, so
        // there the interval alone decides.
        if (transferred != total && now - last_ < limits::kProgressInterval) return;
        auto p = base_;
        p.transferred = transferred;
        p.total = total;
        p.status = "running";
        sink_(p);
        last_ = now;
    }

private:
    // Held by reference: the sink must outlive the throttle. base_ is a copy, so the worker's own
    // base keeps its zero counts for the final event.
    const ProgressSink& sink_;
    TransferProgress base_;
    Clock::time_point last_;
};

TransferProgress progress_base(const TransferJob& job, std::string kind) {
    TransferProgress p;
    p.id = job.id;
    p.kind = std::move(kind);
    p.name = job.name;
    p.target = job.target;
    return p;
}

// The outcome alone picks the final status. A cancelled or failed copy reports 0 of 0 bytes,
// because the running counts were set only on the throttle's copies.
void finish(const ProgressSink& sink, TransferRegistry& registry, TransferProgress p, const Fallible<std::uint64_t>& outcome) {
    registry.finish(p.id);
    if (outcome) {
        p.status = "done";
        // Both counts take the real size, so the last event always shows a full copy: announced
        // 1000, received 1010, reported 1010 of 1010.
        p.transferred = p.total = *outcome;
    } else if (outcome.error() == kTransferCancelled) {
        // Cancellation travels as an ordinary error with a reserved text; it is told apart here
        // and leaves the error field empty.
        p.status = "cancelled";
    } else {
        p.status = "error";
        p.error = outcome.error();
    }
    sink(p);
}

// Moves the finished part file over the remote target. posix-rename replaces atomically; a
// server without it gets the old target moved aside first and put back if the move fails. The
// part file is never removed here: it holds the whole copy.
Fallible<void> replace_remote(Client& client, const std::string& part, const std::string& target, std::uint64_t id) {
    if (client.has_posix_rename()) return client.posix_rename(part, target);
    // Tried first because it is enough when no target exists yet; a plain SFTP rename may refuse
    // to replace an existing file.
    auto direct = client.rename(part, target);
    if (direct) return {};
    if (!client.stat(target)) return direct;  // nothing in the way: the rename failed on its own
    // Stays in the target's folder, for example "/srv/a.txt.7-00002a.old" for transfer 7.
    auto aside = fmt::format("{}.{}-{}.old", target, id, random_hex());
    // If the old target cannot be moved aside, this returns with the target still in place. Once
    // it succeeds, the target name is absent until the next rename.
    TRY(client.rename(target, aside));
    // The caller gets this error and not the result of putting the old file back, since this one
    // tells why the copy was not installed.
    if (auto r = client.rename(part, target); !r) {
        (void)client.rename(aside, target);
        return r;
    }
    (void)client.remove(aside);
    return {};
}

}  // namespace

nlohmann::ordered_json to_json(const TransferProgress& p) {
    return {{"id", p.id},
            {"kind", p.kind},
            {"name", p.name},
            {"transferred", p.transferred},
            {"total", p.total},
            {"status", p.status},
            {"error", p.error ? nlohmann::ordered_json(*p.error) : nullptr},
            {"target", p.target}};
}

// Only leaves a mark. One set before the worker starts is kept and takes effect after its first
// chunk.
void TransferRegistry::cancel(std::uint64_t id) {
    std::lock_guard l(mu_);
    cancelled_.insert(id);
}

bool TransferRegistry::is_cancelled(std::uint64_t id) const {
    std::lock_guard l(mu_);
    return cancelled_.contains(id);
}

// Ids are not reused, so erasing the mark cannot cancel or revive another transfer.
void TransferRegistry::finish(std::uint64_t id) {
    std::lock_guard l(mu_);
    cancelled_.erase(id);
}

std::string display_name(std::string_view path) {
    std::string_view last;
    std::size_t start = 0;
    // Empty pieces never replace the last name found, so trailing and doubled separators do no
    // harm: "/srv/logs//" gives "logs" and "C:\a\b.txt" gives "b.txt".
    while (start <= path.size()) {
        auto end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) last = path.substr(start, end - start);
        start = end + 1;
    }
    return last.empty() ? std::string(path) : std::string(last);
}

std::string join_local(std::string_view dir, std::string_view name) {
    return std::string(core::trim_trailing_slashes(dir, core::SlashRoot::Drop, "/\\")) + "/" + std::string(name);
}

std::string join_remote(std::string_view dir, std::string_view name) {
    return std::string(core::trim_trailing_slashes(dir)) + "/" + std::string(name);
}

// "/srv/a.txt" with id 7 becomes something like "/srv/a.txt.7-00002a.part". Sharing the target's
// folder lets the final step be a rename instead of a second copy.
std::string part_path(std::string_view target, std::uint64_t id) {
    return fmt::format("{}.{}-{}.part", target, id, random_hex());
}

void download_worker(SshConnectionPool& pool, const ProgressSink& sink, TransferRegistry& registry,
                     const TransferJob& job) {
    auto base = progress_base(job, "download");
    // Declared outside the lambda so that it can be closed after any return from it.
    std::optional<Client> session;
    auto outcome = [&]() -> Fallible<std::uint64_t> {
        session.emplace(TRY(open_session(pool, job.host_id)));
        auto& client = *session;
        auto attrs = client.stat(job.source);
        if (!attrs) return std::unexpected(core::say("ssh.remote_stat_failed", "读取远端文件信息失败 {path}: {reason}", {job.source, attrs.error()}));
        // Without an announced size the events show total 0, and the fixed maximum takes the place
        // of size plus margin as the limit.
        std::uint64_t total = attrs->size.value_or(0);
        // A server that keeps sending past what it announced is not copying that file.
        const std::uint64_t most = attrs->size ? total + limits::kDownloadGrowthMargin : limits::kUnannouncedDownloadMax;
        // Opened before anything is made locally, so a remote file that cannot be opened leaves no
        // new folder or part file.
        auto handle = client.open(job.source, kOpenRead);
        if (!handle) return std::unexpected(core::say("ssh.remote_open_failed", "打开远端文件失败 {path}: {reason}", {job.source, handle.error()}));

        auto parent = std::filesystem::path(job.target).parent_path();
        // The comma expression creates the folders, then tests ec. A bare file name has an empty
        // parent and skips this; folders that already exist are no error.
        if (std::error_code ec; !parent.empty() && (std::filesystem::create_directories(parent, ec), ec))
            return std::unexpected(core::say("ssh.local_dir_failed", "创建本地目录失败: {reason}", {ec.message()}));
        auto part = part_path(job.target, job.id);
        // O_EXCL makes an existing name fail instead of being written into; the umask narrows the
        // 0666 mode.
        UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (!fd) return std::unexpected(core::say("ssh.local_create_failed", "创建本地文件失败 {path}: {reason}", {part, errno_text(errno)}));

        Throttle throttle(sink, base);
        std::uint64_t transferred = 0;
        while (true) {
            // Reads at an explicit offset that grows by what really arrived, so a reply shorter
            // than requested leaves no gap.
            auto chunk = client.read(*handle, transferred, static_cast<std::uint32_t>(limits::kTransferChunk));
            if (!chunk) return std::unexpected(core::say("ssh.remote_read_failed", "读取远端文件失败: {reason}", {chunk.error()}));
            // An empty reply is what ends the copy, not reaching the announced size.
            if (chunk->empty()) break;
            if (auto w = secrets::write_all(fd.get(), *chunk); !w) return std::unexpected(core::say("ssh.local_write_failed", "写入本地失败: {reason}", {w.error().display()}));
            transferred += chunk->size();
            // Tested after the write, so the part file can pass the limit by up to one chunk
            // before it is removed.
            if (transferred > most) {
                fd = UniqueFd();
                ::unlink(part.c_str());
                (void)client.close_handle(*handle);
                return std::unexpected(core::say("ssh.download_overran", "远端文件超出其声明的大小 {size} 字节，已停止下载", {std::to_string(total)}));
            }
            if (registry.is_cancelled(job.id)) {
                fd = UniqueFd();
                ::unlink(part.c_str());
                (void)client.close_handle(*handle);
                return std::unexpected(std::string(kTransferCancelled));
            }
            throttle.after_chunk(transferred, total);
        }
        // Sync, close and rename must keep this order: renaming first could, after a crash, leave
        // the target name on incomplete data. Close is checked too, as some file systems report
        // write errors only there.
        if (auto s = secrets::sync_file(fd.get()); !s) return std::unexpected(core::say("ssh.local_flush_failed", "刷新本地写入失败: {reason}", {s.error().display()}));
        if (auto c = fd.close(); !c) return std::unexpected(core::say("ssh.local_flush_failed", "刷新本地写入失败: {reason}", {c.error().display()}));
        (void)client.close_handle(*handle);
        // rename(2) replaces the old file atomically; on failure both stay where they are.
        if (::rename(part.c_str(), job.target.c_str()) != 0)
            return std::unexpected(core::say("ssh.local_rename_failed", "重命名本地临时文件失败: {reason}", {errno_text(errno)}));
        return transferred;
    }();
    if (session) session->close();
    finish(sink, registry, base, outcome);
}

void upload_worker(SshConnectionPool& pool, const ProgressSink& sink, TransferRegistry& registry, const TransferJob& job) {
    auto base = progress_base(job, "upload");
    std::optional<Client> session;
    auto outcome = [&]() -> Fallible<std::uint64_t> {
        struct stat st{};
        // Checked before a session is opened, so a missing source fails without using the
        // connection.
        if (::stat(job.source.c_str(), &st) != 0)
            return std::unexpected(core::say("ssh.local_stat_failed", "读取本地文件信息失败 {path}: {reason}", {job.source, errno_text(errno)}));
        // Serves the progress events only; the loop runs until read() returns 0, even if the file
        // has changed size meanwhile.
        auto total = static_cast<std::uint64_t>(st.st_size);
        session.emplace(TRY(open_session(pool, job.host_id)));
        auto& client = *session;
        UniqueFd fd(::open(job.source.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) return std::unexpected(core::say("ssh.local_open_failed", "打开本地文件失败 {path}: {reason}", {job.source, errno_text(errno)}));
        auto part = part_path(job.target, job.id);
        auto handle = client.open(part, kOpenWrite | kOpenCreate | kOpenTruncate);
        if (!handle) return std::unexpected(core::say("ssh.remote_create_failed", "远端创建文件失败 {path}: {reason}", {part, handle.error()}));

        Throttle throttle(sink, base);
        std::string buffer(limits::kTransferChunk, '\0');
        std::uint64_t transferred = 0;
        while (true) {
            auto n = ::read(fd.get(), buffer.data(), buffer.size());
            if (n < 0) {
                // A read interrupted by a signal moved no data, so it is repeated at the same
                // offset.
                if (errno == EINTR) continue;
                return std::unexpected(core::say("ssh.local_read_failed", "读取本地文件失败: {reason}", {errno_text(errno)}));
            }
            if (n == 0) break;
            // Limits the write to the n bytes just read; after a short read the rest of the buffer
            // still holds older data. The view is valid until the next read.
            auto chunk = std::string_view(buffer).substr(0, static_cast<std::size_t>(n));
            if (auto w = client.write(*handle, transferred, chunk); !w) return std::unexpected(core::say("ssh.remote_write_failed", "写入远端失败: {reason}", {w.error()}));
            transferred += chunk.size();
            if (registry.is_cancelled(job.id)) {
                (void)client.close_handle(*handle);
                (void)client.remove(part);
                return std::unexpected(std::string(kTransferCancelled));
            }
            throttle.after_chunk(transferred, total);
        }
        // A server may report a failed write only at flush or close, so the target is not touched
        // until both have succeeded.
        if (auto f = client.flush(*handle); !f) return std::unexpected(core::say("ssh.remote_flush_failed", "刷新远端写入失败: {reason}", {f.error()}));
        if (auto c = client.close_handle(*handle); !c) return std::unexpected(core::say("ssh.remote_flush_failed", "刷新远端写入失败: {reason}", {c.error()}));
        if (auto r = replace_remote(client, part, job.target, job.id); !r)
            return std::unexpected(core::say("ssh.remote_rename_temp_failed", "重命名远端临时文件失败: {reason}", {r.error()}));
        return transferred;
    }();
    if (session) session->close();
    finish(sink, registry, base, outcome);
}

}  // namespace tarnlex::ssh::sftp
