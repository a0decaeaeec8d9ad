#include "core/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Writes data to a fresh unique file in dir with the given mode; returns its path.
Fallible<fs::path> write_unique_temp(const fs::path& dir, const std::string& name, std::string_view data,
                                     mode_t mode) {
    std::string tmpl = (dir / ("." + name + ".tmp.XXXXXX")).string();
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    FdGuard guard{fd};
    if (::fchmod(fd, mode) != 0 || !write_all(fd, data) || ::fsync(fd) != 0) {
        std::string why = std::strerror(errno);
        ::unlink(tmpl.c_str());
        return std::unexpected(why);
    }
    return fs::path(tmpl);
}

}  // namespace

std::expected<std::string, std::error_code> read_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    FdGuard guard{fd};
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
        if (n == 0) return text;
        text.append(buf, static_cast<std::size_t>(n));
    }
}

Fallible<void> write_file_atomic_with_mode(const fs::path& path, std::string_view data, mode_t mode) {
    fs::path dir = path.parent_path();
    if (!dir.empty()) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return std::unexpected("创建目录失败: " + ec.message());
    }
    auto tmp = write_unique_temp(dir, path.filename().string(), data, mode);
    if (!tmp) return std::unexpected("写入临时文件失败: " + tmp.error());
    // rename(2) replaces the target in one step: readers see the old or the new file, never none.
    if (::rename(tmp->c_str(), path.c_str()) != 0) {
        std::string why = std::strerror(errno);
        ::unlink(tmp->c_str());
        return std::unexpected("原子替换失败: " + why);
    }
    fsync_dir(dir);
    return {};
}

Fallible<void> write_file_atomic(const fs::path& path, std::string_view data, NewFileMode mode) {
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    const mode_t file_mode = mode == NewFileMode::OwnerOnly ? 0600 : exists ? (st.st_mode & 07777) : 0644;
    return write_file_atomic_with_mode(path, data, file_mode);
}

}  // namespace tarnlex::core
