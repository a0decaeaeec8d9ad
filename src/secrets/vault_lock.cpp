// The vault's write lock: flock(2) on `vault.lock`. The kernel drops it when its holder exits,
// so a dead holder never blocks anyone, and a slow holder is never robbed of it. The file
// itself is never deleted: deleting a flock-ed file would let two writers lock different inodes.
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

#include "core/say.h"
#include "secrets/oauth_vault.h"
#include "secrets/private_files.h"

namespace fs = std::filesystem;

namespace tarnlex::secrets {

VaultWriteLock::VaultWriteLock(VaultWriteLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

VaultWriteLock& VaultWriteLock::operator=(VaultWriteLock&& other) noexcept {
    if (this != &other) {
        VaultWriteLock dropped(std::move(*this));
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

VaultWriteLock::~VaultWriteLock() {
    if (fd_ < 0) return;
    // The text names the current holder only; clear it before letting go.
    [[maybe_unused]] int ignored = ::ftruncate(fd_, 0);
    ::close(fd_);  // releases the flock
}

Result<std::optional<VaultWriteLock>> VaultFolder::try_create_lock() const {
    auto path = dir_ / kLockFileName;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(AppError::custom(core::say("accounts.vault_lock_failed", "获取共享库写锁失败: {cause}", {secrets::errno_text(errno)})));
    secrets::UniqueFd owned(fd);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return std::optional<VaultWriteLock>{};
        return std::unexpected(AppError::custom(core::say("accounts.vault_lock_failed", "获取共享库写锁失败: {cause}", {secrets::errno_text(errno)})));
    }
    // For people looking at the folder: who holds it. Failures here do not matter.
    auto holder = fmt::format("{} pid={}\n", label_, ::getpid());
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] auto n = ::pwrite(fd, holder.data(), holder.size(), 0);
    }
    return std::optional<VaultWriteLock>(VaultWriteLock(owned.release(), path));
}

Result<VaultWriteLock> VaultFolder::acquire_write_lock(std::chrono::milliseconds wait) const {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        auto attempt = TRY(try_create_lock());
        if (attempt) return std::move(*attempt);
        if (std::chrono::steady_clock::now() >= deadline)
            return std::unexpected(AppError::custom(core::say("accounts.vault_lock_timeout", "等待共享凭据库写锁超时（另一个实例正在写入）")));
        std::this_thread::sleep_for(secrets::limits::kVaultLockRetry);
    }
}

}  // namespace tarnlex::secrets
