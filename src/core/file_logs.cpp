#include "core/file_logs.h"

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <mutex>

#include "core/files.h"
#include "core/home_dir.h"
#include "core/limits.h"
#include "core/local_time.h"
#include "core/text.h"

namespace fs = std::filesystem;

namespace tarnlex::core {
namespace {

// Ours alone: a real folder (not a link), owned by this user, with no access for others.
bool private_folder(const fs::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return false;
    return true;
}

// The temp folder's private log folder of this user, made once per process.
fs::path temp_log_dir() {
    static std::once_flag made;
    static fs::path dir;
    std::call_once(made, [] {
        std::error_code ec;
        fs::path tmp = fs::temp_directory_path(ec);
        if (ec) tmp = "/tmp";
        const fs::path named = tmp / fmt::format("tarnlex-logs-{}", ::getuid());
        (void)::mkdir(named.c_str(), 0700);
        if (private_folder(named)) {
            dir = named;
            return;
        }
        // Someone else holds the name: a fresh folder whose name nobody could guess.
        std::string pattern = (tmp / "tarnlex-logs-XXXXXX").string();
        if (::mkdtemp(pattern.data())) dir = pattern;
    });
    return dir;
}

}  // namespace

fs::path ensure_log_dir() {
    // The logs name projects, hosts and commands. A folder that exists keeps its mode (one the
    // person chose through TARNLEX_LOG_DIR, say); a failure leaves the writes to fail quietly.
    auto dir = log_dir();
    (void)make_private_dirs(dir);
    return dir;
}

std::optional<fs::path> app_data_dir() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return fs::path(xdg) / kIdentifier;
    if (auto home = home_dir()) return *home / ".local/share" / kIdentifier;
    return std::nullopt;
}

std::optional<fs::path> app_cache_dir() {
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/') return fs::path(xdg) / kIdentifier;
    if (auto home = home_dir()) return *home / ".cache" / kIdentifier;
    return std::nullopt;
}

fs::path log_dir() {
    if (const char* env = std::getenv("TARNLEX_LOG_DIR")) {
        auto trimmed = core::trim(env);
        if (!trimmed.empty()) return fs::path(trimmed);
    }
    if (auto data = app_data_dir()) return *data / "logs";
    return temp_log_dir();
}

std::optional<fs::path> gpu_disabled_flag_path() {
    auto dir = log_dir();
    if (dir.empty() || !dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
    if (!std::getenv("TARNLEX_LOG_DIR") && !app_data_dir()) return std::nullopt;
    return dir.parent_path() / "disable_gpu.flag";
}

std::string local_timestamp_ms() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return fmt::format("{}.{:03}", local_time_text(tv.tv_sec, "%Y-%m-%d %H:%M:%S"), tv.tv_usec / 1000);
}

// One open-append-write-close, so concurrent writers never interleave within a line.
void append_log_line(const fs::path& file, std::string_view message) {
    std::string line = fmt::format("[{}] {}\n", local_timestamp_ms(), message);
    if (file.empty() || !file.has_parent_path()) return;  // no log folder could be made
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
    ::close(fd);
}

void startup_log(std::string_view message) {
    append_log_line(ensure_log_dir() / "tarnlex-startup.log", message);
}

void forensics_log(std::string_view message) {
    auto dir = ensure_log_dir();
    std::error_code ec;
    auto file = dir / "tarnlex-forensics.log";
    auto size = fs::file_size(file, ec);
    if (!ec && size > limits::kForensicsLogMaxBytes) {
        fs::remove(dir / "tarnlex-forensics.old.log", ec);
        fs::rename(file, dir / "tarnlex-forensics.old.log", ec);
    }
    append_log_line(file, message);
}

void rotate_startup_log() {
    auto dir = ensure_log_dir();
    std::error_code ec;
    fs::remove(dir / "tarnlex-startup.prev.log", ec);
    fs::rename(dir / "tarnlex-startup.log", dir / "tarnlex-startup.prev.log", ec);
    int fd = ::open((dir / "tarnlex-startup.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::close(fd);
}

}  // namespace tarnlex::core
