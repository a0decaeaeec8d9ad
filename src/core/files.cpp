#include "core/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/large_buffer.h"
#include "core/limits.h"
#include "core/say.h"

namespace fs = std::filesystem;

namespace tarnlex::core {
namespace {

struct FdGuard {
    int fd;
    ~FdGuard() { if (fd >= 0) ::close(fd); }
};

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void fsync_dir(const fs::path& dir) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Writes the pieces to a fresh unique file in dir with the given mode; returns its path.
Fallible<fs::path> write_unique_temp(const fs::path& dir, const std::string& name, const FilePieces& pieces,
                                     mode_t mode) {
    // A name near the file system's limit leaves no room for the marks: the temporary file takes
    // a cut of it, its random part alone makes it unique.
    constexpr std::string_view kMarks = "..tmp.XXXXXX";
    constexpr std::size_t kNameMax = 255;
    const std::string stem = name.substr(0, std::min(name.size(), kNameMax - kMarks.size()));
    std::string tmpl = (dir / ("." + stem + ".tmp.XXXXXX")).string();
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    FdGuard guard{fd};
    int failed = ::fchmod(fd, mode) != 0 ? errno : 0;
    if (!failed) {
        pieces([fd, &failed](std::string_view piece) {
            if (write_all(fd, piece)) return true;
            failed = errno;
            return false;
        });
    }
    if (!failed && ::fsync(fd) != 0) failed = errno;
    if (failed) {
        ::unlink(tmpl.c_str());
        return std::unexpected(std::string(std::strerror(failed)));
    }
    return fs::path(tmpl);
}

// The process's file-creation mask. umask(2) can only be read by setting it, and a file another
// thread creates meanwhile would get the wrong mask, so it is read from /proc. When that fails
// the strictest mask stands in: a file too narrow is an inconvenience, one too wide a leak.
mode_t current_umask() {
    int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 077;
    FdGuard guard{fd};
    char buf[4096];
    std::string status;
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return 077;
        status.append(buf, static_cast<std::size_t>(n));
    }
    const auto at = status.find("\nUmask:");
    if (at == std::string::npos) return 077;
    return static_cast<mode_t>(std::strtoul(status.c_str() + at + 8, nullptr, 8) & 0777);
}

}  // namespace

Fallible<void> make_private_dirs(const fs::path& path) {
    if (path.empty()) return {};
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return std::unexpected(core::say("core.not_a_folder", "{path} 已存在且不是目录", {path.string()}));
    }
    if (errno != ENOENT) return std::unexpected(fmt::format("{}: {} (os error {})", path.string(), std::strerror(errno), errno));
    if (path.has_parent_path() && path.parent_path() != path) TRY(make_private_dirs(path.parent_path()));
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(fmt::format("{}: {} (os error {})", path.string(), std::strerror(errno), errno));
    return {};
}

mode_t target_file_mode(const fs::path& path, NewFileMode mode) {
    if (mode == NewFileMode::OwnerOnly) return 0600;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return st.st_mode & 07777;
    return 0644 & ~current_umask();
}

// "not a regular file", the one reason read_file gives that errno has no word for.
static const std::error_category& file_read_category() {
    struct Category : std::error_category {
        const char* name() const noexcept override { return "read_file"; }
        std::string message(int) const override { return "not a regular file"; }
    };
    static const Category category;
    return category;
}

std::expected<void, std::error_code> read_file_into(const fs::path& path, std::string& text, std::size_t max_bytes) {
    auto fail = [](int e) { return std::unexpected(std::error_code(e, std::generic_category())); };
    // Non-blocking, so a FIFO planted under a file's name is refused instead of waiting forever for
    // a writer; only regular files are read, since /dev/zero and its kind never end.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return fail(errno);
    FdGuard guard{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(errno);
    if (S_ISDIR(st.st_mode)) return fail(EISDIR);
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::error_code(1, file_read_category()));
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return fail(EFBIG);
    text.clear();
    // One byte over the listed size, so the end is seen without growing the buffer.
    reserve_large(text, static_cast<std::size_t>(st.st_size) + 1);
    for (;;) {
        if (text.size() == text.capacity()) text.reserve(std::max(text.capacity() * 2, text.size() + 8192));
        const std::size_t have = text.size();
        ssize_t n = 0;
        int read_errno = 0;
        // Straight into the text: no chunk is copied twice.
        text.resize_and_overwrite(text.capacity(), [&](char* p, std::size_t room) {
            n = ::read(fd, p + have, room - have);
            read_errno = errno;
            return have + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
        });
        if (n < 0 && read_errno == EINTR) continue;
        if (n < 0) return fail(read_errno);
        if (n == 0) return {};
        // The file may grow while it is read.
        if (text.size() > max_bytes) return fail(EFBIG);
    }
}

std::expected<std::string, std::error_code> read_file(const fs::path& path, std::size_t max_bytes) {
    std::string text;
    TRY(read_file_into(path, text, max_bytes));
    return text;
}

Fallible<void> write_new_file(const fs::path& path, std::string_view data, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    FdGuard guard{fd};
    if (!write_all(fd, data)) return std::unexpected(std::string(std::strerror(errno)));
    return {};
}

static Fallible<void> write_pieces_with_mode(const fs::path& path, const FilePieces& pieces, mode_t mode) {
    fs::path dir = path.parent_path();
    if (!dir.empty()) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return std::unexpected(core::say("core.mkdir_failed", "创建目录失败: {cause}", {ec.message()}));
    }
    auto tmp = write_unique_temp(dir, path.filename().string(), pieces, mode);
    if (!tmp) return std::unexpected(core::say("core.temp_write_failed", "写入临时文件失败: {cause}", {tmp.error()}));
    // rename(2) replaces the target in one step: readers see the old or the new file, never none.
    if (::rename(tmp->c_str(), path.c_str()) != 0) {
        std::string why = std::strerror(errno);
        ::unlink(tmp->c_str());
        return std::unexpected(core::say("core.replace_failed", "原子替换失败: {cause}", {why}));
    }
    fsync_dir(dir);
    return {};
}

Fallible<void> write_file_atomic_with_mode(const fs::path& path, std::string_view data, mode_t mode) {
    return write_pieces_with_mode(path, [data](const auto& put) { put(data); }, mode);
}

Fallible<void> write_file_atomic(const fs::path& path, std::string_view data, NewFileMode mode) {
    return write_file_atomic_with_mode(path, data, target_file_mode(path, mode));
}

Fallible<void> write_file_pieces_atomic(const fs::path& path, const FilePieces& pieces, NewFileMode mode) {
    return write_pieces_with_mode(path, pieces, target_file_mode(path, mode));
}

bool lies_under(const fs::path& file, const fs::path& folder) {
    std::error_code ec;
    const auto real_file = fs::weakly_canonical(file, ec);
    if (ec) return false;
    const auto real_folder = fs::weakly_canonical(folder, ec);
    if (ec) return false;
    auto rel = real_file.lexically_relative(real_folder);
    return !rel.empty() && *rel.begin() != ".." && *rel.begin() != ".";
}

}  // namespace tarnlex::core
