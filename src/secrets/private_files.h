#pragma once
// Files and folders only their owner may read: folders 0700, files 0600 made with O_EXCL,
// complete writes, and the fsync calls that make a rename or link survive a power cut.
#include <filesystem>
#include <span>
#include <string>
#include <utility>

#include "core/error.h"

namespace tarnlex::secrets {

// Creates path and its missing ancestors; the ones it creates get mode 0700. An existing
// folder keeps its mode. Fails with the system's text.
Result<void> create_private_dirs(const std::filesystem::path& path);

// Makes an existing folder that we own alone 0700 again (older versions left it 0755).
Result<void> restrict_dir(const std::filesystem::path& path);

// An open file descriptor that closes itself.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Hands the descriptor over; this object no longer closes it.
    int release() { return std::exchange(fd_, -1); }
    // Closes now and reports a failing close (the last chance to see a deferred write error).
    Result<void> close();

private:
    int fd_ = -1;
};

// Opens a new file with O_CREAT|O_EXCL and mode exactly 0600 (whatever the umask).
// On failure the errno is kept in `error_number` so callers can tell EEXIST apart.
struct CreateFailure {
    int error_number;
    std::string message;
};
std::expected<UniqueFd, CreateFailure> create_private_file(const std::filesystem::path& path);

// Writes every byte, retrying short writes and EINTR.
Result<void> write_all(int fd, std::span<const char> bytes);
// fsync of the file; then a crash cannot leave it shorter than written.
Result<void> sync_file(int fd);
// fsync of a folder, so a new name in it survives a crash; failures are ignored.
void sync_dir(const std::filesystem::path& dir);

// A unique name beside `target` for a temporary file: "<name>.tmp-<pid>-<random>".
std::filesystem::path temp_sibling(const std::filesystem::path& target);

std::string errno_text(int err);

}  // namespace tarnlex::secrets
