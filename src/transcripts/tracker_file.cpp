/*
 * Appends lines to the session log and cuts it back to its newest ones, both using an flock on a
 * separate lock file in the same folder. A trim reads the whole log, writes the lines it keeps to
 * a second file and renames that over the log; an append opens the log by name and writes at its
 * end. The lock object lives until either function returns, so the rename or the last write is
 * done before the next holder gets in. A lock that stays busy stops a trim but not an append.
 */
#include "transcripts/tracker_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/log.h"
#include "transcripts/limits.h"

namespace fs = std::filesystem;

namespace tarnlex::transcripts::claude_session_tracker {
namespace {

constexpr std::string_view kTrackerFileLogTarget = "tarnlex_lib";

// The exclusive flock on the tracker's lock file, or none when it stays busy too long.
class TrackerLock {
public:
    // Tries at least once without blocking, then about every 10 ms until the deadline. fd_ is -1
    // afterwards if the open or the lock failed, and held() reports just that.
    explicit TrackerLock(const fs::path& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) return;
        auto deadline = std::chrono::steady_clock::now() + limits::kTrackerLockWait;
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::close(fd_);
                fd_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~TrackerLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    TrackerLock(const TrackerLock&) = delete;
    TrackerLock& operator=(const TrackerLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

bool write_trimmed_log(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Buffered bytes may fail only when they reach the disk, so the flush must come before the
    // stream's state is asked.
    out.flush();
    return static_cast<bool>(out);
}

}  // namespace

// Returns nullopt for a missing or short log and for a failure alike; only the warning tells them
// apart.
std::optional<std::size_t> trim_tracker_log(const fs::path& claude_dir) {
    const fs::path log_path = claude_dir / kTrackerLogName;
    const fs::path trim_path = claude_dir / kTrackerTrimName;
    auto failed = [&] {
        std::error_code ec;
        fs::remove(trim_path, ec);
        core::log::warn(kTrackerFileLogTarget, "[session-tracker] hook 日志裁剪失败（不影响功能，下次启动再试）");
        return std::nullopt;
    };
    std::error_code ec;
    if (!fs::exists(log_path, ec)) return std::nullopt;
    // Hooks append while we read; the lock keeps their lines from landing in the replaced file.
    TrackerLock lock(claude_dir / kTrackerLockName);
    if (!lock.held()) return failed();
    std::ifstream in(log_path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(std::move(l));
    if (lines.size() <= limits::kTrackerLogMaxLines) return std::nullopt;
    std::string kept;
    // With 10 lines and 4 to keep, i runs from 6 to 9.
    for (auto i = lines.size() - limits::kTrackerLogKeepLines; i < lines.size(); ++i) {
        kept += lines[i];
        kept += '\n';
    }
    if (!write_trimmed_log(trim_path, kept)) return failed();
    // The rename swaps the file in one step, so a reader finds the old log or the cut one, never
    // half of it.
    fs::rename(trim_path, log_path, ec);
    if (ec) return failed();
    core::log::info(kTrackerFileLogTarget, "[session-tracker] hook 日志裁剪: {} 行 → {} 行", lines.size(), limits::kTrackerLogKeepLines);
    return lines.size();
}

Fallible<void> append_tracker_line(const fs::path& claude_dir, std::string_view line) {
    // Without the lock (a stuck holder) the line is still appended: losing a binding is worse
    // than the small chance of a trim dropping it.
    TrackerLock lock(claude_dir / kTrackerLockName);
    std::string text(line);
    text += '\n';
    int fd = ::open((claude_dir / kTrackerLogName).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    std::string_view rest = text;
    // A write may take only part of the line; the loop goes on with the rest.
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first because close may overwrite errno.
            int err = errno;
            ::close(fd);
            return std::unexpected(std::string(std::strerror(err)));
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return {};
}

}  // namespace tarnlex::transcripts::claude_session_tracker
