#pragma once
// Instance selection: which slot (default or numbered) this process takes, held by an flock'ed
// lock file in the application data folder. Lock files are never unlinked; the kernel releases
// the lock when the holder exits, however it exits.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/error.h"

namespace tarnlex::startup {

struct InstanceIdentity {
    std::uint32_t number = 0;  // 0 for the default instance
    bool named = false;        // true for a numbered instance
    bool lock_held = false;
};

// An held lock file: open with O_CLOEXEC (children never inherit it) and flock(LOCK_EX|LOCK_NB).
class InstanceLock {
public:
    InstanceLock() = default;
    // Tries to take the lock at path; none when another process holds it or it cannot be opened.
    // Inline like the rest, so an area that only tests whether an instance runs need not link
    // the start-up area.
    static std::optional<InstanceLock> try_take(const std::filesystem::path& path) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return std::nullopt;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return std::nullopt;
        }
        InstanceLock lock;
        lock.fd_ = fd;
        lock.path_ = path;
        return lock;
    }
    // Inline, so holders of AppState need not link the start-up area.
    InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}
    InstanceLock& operator=(InstanceLock&& other) noexcept {
        if (this != &other) {
            release();
            fd_ = std::exchange(other.fd_, -1);
            path_ = std::move(other.path_);
        }
        return *this;
    }
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock() { release(); }

    bool held() const { return fd_ >= 0; }
    const std::filesystem::path& path() const { return path_; }

private:
    void release() {
        if (fd_ >= 0) ::close(fd_);  // closing the descriptor drops the flock
        fd_ = -1;
    }
    int fd_ = -1;
    std::filesystem::path path_;
};

struct InstanceSelection {
    InstanceIdentity identity;
    InstanceLock lock;
};

// What the choice reads from the environment.
struct InstanceEnv {
    bool supervised = false;
    std::optional<std::string> endpoint_id;
    static InstanceEnv from_process();
};

// The number given by --instance <n> or --instance=<n> (first match wins, the whole list is
// searched); none when absent or not an unsigned 32-bit decimal number.
std::optional<std::uint32_t> parse_instance_arg(const std::vector<std::string>& args);

// Deletes slot records older than the maximum age; returns how many were deleted.
std::size_t purge_stale_slot_records(const std::filesystem::path& data_dir);

// Chooses the slot. Fails for --instance 0 (it would share the default instance's ports) and
// for an explicit instance whose lock another process holds.
Fallible<InstanceSelection> select_instance(const std::filesystem::path& data_dir,
                                            const std::vector<std::string>& args, const InstanceEnv& env);

// The instance's own data folder: the data folder itself, or instance-<n> in it.
std::filesystem::path instance_dir(const std::filesystem::path& data_dir, const InstanceIdentity& id);

}  // namespace tarnlex::startup
