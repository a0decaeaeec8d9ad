#include "providers/file_times.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace tarnlex::providers {

std::optional<std::time_t> file_modified_time(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_mtim.tv_sec;
}

std::optional<std::time_t> file_created_time(const std::filesystem::path& path) {
    struct statx stx {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &stx) != 0 || !(stx.stx_mask & STATX_BTIME)) return std::nullopt;
    return static_cast<std::time_t>(stx.stx_btime.tv_sec);
}

std::string local_time_text(std::time_t seconds) {
    std::tm tm{};
    if (!::localtime_r(&seconds, &tm)) return {};
    char text[32];
    if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm) == 0) return {};
    return text;
}

}  // namespace tarnlex::providers
