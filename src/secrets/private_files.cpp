/*
 * Thin POSIX wrappers that create, fill and sync owner-only files and return failures as values
 * with the errno text. They fit the write-then-rename order: temp_sibling picks a name,
 * create_private_file opens it, write_all and sync_file put the bytes on disk, and sync_dir makes
 * the new name durable once the caller has renamed. UniqueFd owns the descriptor in between.
 */
#include "secrets/private_files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/files.h"
#include "core/uuid.h"

namespace fs = std::filesystem;

namespace tarnlex::secrets {

std::string errno_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

Result<void> create_private_dirs(const fs::path& path) {
    if (auto made = core::make_private_dirs(path); !made) return std::unexpected(AppError::custom(made.error()));
    return {};
}

Result<void> restrict_dir(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(AppError::custom(errno_text(errno)));
    // 077 selects the group and other bits: 0755 & 077 is 055, so chmod follows, while 0700 gives
    // 0 and is left alone. A folder of another user counts as success, since an ordinary process
    // may not chmod it.
    if ((st.st_mode & 077) == 0 || st.st_uid != ::geteuid()) return {};
    if (::chmod(path.c_str(), 0700) != 0) return std::unexpected(AppError::custom(errno_text(errno)));
    return {};
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

Result<void> UniqueFd::close() {
    // Emptied before closing, so the destructor cannot close the same number again after a
    // failure, when it may already belong to another file.
    int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return std::unexpected(AppError::custom(errno_text(errno)));
    return {};
}

std::expected<UniqueFd, CreateFailure> create_private_file(const fs::path& path) {
    // With O_EXCL an existing name fails with EEXIST, even if it is a dangling symlink, so nothing
    // already there is opened or truncated.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        int err = errno;
        return std::unexpected(CreateFailure{err, errno_text(err)});
    }
    UniqueFd owned(fd);
    // The umask can only narrow 0600; fchmod makes the mode exact either way.
    if (::fchmod(fd, 0600) != 0) {
        // Saved first because unlink may overwrite errno.
        int err = errno;
        ::unlink(path.c_str());
        return std::unexpected(CreateFailure{err, errno_text(err)});
    }
    return owned;
}

Result<void> write_all(int fd, std::span<const char> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(AppError::custom(errno_text(errno)));
        }
        // A short write only advances the offset: if 4 of 10 bytes went out, the next call passes
        // the remaining 6.
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Result<void> sync_file(int fd) {
    if (::fsync(fd) != 0) return std::unexpected(AppError::custom(fmt::format("fsync: {}", errno_text(errno))));
    return {};
}

void sync_dir(const fs::path& dir) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

fs::path temp_sibling(const fs::path& target) {
    std::uint64_t salt = 0;
    if (!core::os_random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&salt), sizeof salt)))
        salt = static_cast<std::uint64_t>(::getpid()) * 2654435761u;
    // Staying in the target's folder keeps both names on one file system, which an atomic rename
    // needs.
    return target.parent_path() / fmt::format("{}.tmp-{}-{:016x}", target.filename().string(), ::getpid(), salt);
}

}  // namespace tarnlex::secrets
