/*
 * Creates files and folders that only the current user can open, and reports failures as text with
 * the path in front. Folder calls share one make-or-check routine, which differs only in whether
 * loose rights are tightened or refused. Named files come from one routine that creates, fills and
 * closes, and removes the file again if filling fails. Publishing builds on it by staging a file
 * and then linking it to its final name.
 */
#include "core/private_temp.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tarnlex::core {
namespace {

std::string os_text(int err) { return std::strerror(err); }

// One generator per thread, so no lock is needed. Uniqueness does not rest on the token: exclusive
// creation detects a clash.
std::string random_token() {
    static thread_local std::mt19937_64 gen{std::random_device{}()};
    return fmt::format("{:016x}", gen());
}

Fallible<void> write_fd(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // write may take fewer bytes than asked, so the loop goes on with the remainder; an
        // interrupted call is repeated with the same bytes.
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Creates a fresh 0600 file in dir and fills it; answers its path.
Fallible<fs::path> create_filled(const fs::path& dir, std::string_view prefix, std::string_view suffix,
                                 std::string_view bytes) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        fs::path path = dir / fmt::format("{}{}{}", prefix, random_token(), suffix);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            // O_EXCL refuses any existing name, a symbolic link included; a clash draws a new
            // token, up to 16 times.
            if (errno == EEXIST) continue;
            return std::unexpected(fmt::format("{}: {}", path.string(), os_text(errno)));
        }
        ::fchmod(fd, 0600);  // whatever the umask
        auto written = write_fd(fd, bytes);
        // close can report a write error that came late, so it counts as a failure too, but an
        // earlier write error is the one kept.
        if (::close(fd) != 0 && written) written = std::unexpected(os_text(errno));
        if (!written) {
            ::unlink(path.c_str());
            return std::unexpected(fmt::format("{}: {}", path.string(), written.error()));
        }
        return path;
    }
    return std::unexpected(fmt::format("{}: no free temporary name", dir.string()));
}

Fallible<void> make_or_check_private_dir(const fs::path& dir, bool tighten) {
    // An existing entry is no failure yet; the checks below decide whether it is acceptable.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(fmt::format("{}: {}", dir.string(), os_text(errno)));
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link to a folder fails the folder test
    // instead of being followed.
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(fmt::format("{}: {}", dir.string(), os_text(errno)));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{}: not a folder", dir.string()));
    if (st.st_uid != ::geteuid()) return std::unexpected(fmt::format("{}: belongs to another user", dir.string()));
    // Any right for group or others counts: 0750 & 077 leaves 050, while 0700 leaves 0.
    if ((st.st_mode & 077) == 0) return {};
    if (!tighten) return std::unexpected(fmt::format("{}: open to other users", dir.string()));
    if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(fmt::format("{}: {}", dir.string(), os_text(errno)));
    return {};
}

}  // namespace

Fallible<void> ensure_private_dir(const fs::path& dir) { return make_or_check_private_dir(dir, true); }
Fallible<void> ensure_strict_private_dir(const fs::path& dir) { return make_or_check_private_dir(dir, false); }

Fallible<fs::path> private_temp_dir() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    // The user id in the name keeps users of a shared temporary folder apart.
    fs::path dir = base / fmt::format("tarnlex-{}", ::geteuid());
    TRY(ensure_private_dir(dir));
    return dir;
}

Fallible<fs::path> private_temp_subdir(std::string_view name) {
    fs::path dir = TRY(private_temp_dir()) / std::string(name);
    TRY(ensure_private_dir(dir));
    return dir;
}

Fallible<fs::path> write_private_temp_file(const fs::path& dir, std::string_view prefix, std::string_view suffix,
                                           std::string_view bytes) {
    return create_filled(dir, prefix, suffix, bytes);
}

Fallible<int> open_unnamed_private_file() {
    const fs::path dir = TRY(private_temp_dir());
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(fmt::format("{}: {}", dir.string(), os_text(errno)));
    return fd;
}

Fallible<bool> publish_private_file(const fs::path& target, std::string_view bytes) {
    struct stat st {};
    // Spares the staging when the name is taken; with lstat even a dangling link counts as taken.
    if (::lstat(target.c_str(), &st) == 0) return false;
    // Staged beside the target because a hard link cannot cross file systems.
    fs::path staged = TRY(create_filled(target.parent_path(), ".staging-", ".tmp", bytes));
    // link fails when the target exists, where rename would replace it.
    int rc = ::link(staged.c_str(), target.c_str());
    // Saved before unlink, which may overwrite errno.
    int err = errno;
    ::unlink(staged.c_str());
    if (rc == 0) return true;
    // Another process created the target after the check above; that is the ordinary "already
    // there" answer.
    if (err == EEXIST) return false;
    return std::unexpected(fmt::format("{}: {}", target.string(), os_text(err)));
}

}  // namespace tarnlex::core
