/*
 * Takes a regular file's stamp with a single statx call, for comparing with a later one.
 */
#include "providers/file_memo.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace tarnlex::providers {

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) { return file_stamp_at(AT_FDCWD, path.c_str()); }

std::optional<FileStamp> file_stamp_at(int dir_fd, const char* name) {
    struct statx stx {};
    constexpr unsigned kWanted = STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_INO | STATX_BTIME;
    if (::statx(dir_fd, name, 0, kWanted, &stx) != 0 || !S_ISREG(stx.stx_mode)) return std::nullopt;
    // Seconds and nanoseconds join in one number: 5 s and 7 ns become 5000000007.
    FileStamp stamp{stx.stx_size, static_cast<std::int64_t>(stx.stx_mtime.tv_sec) * 1'000'000'000 + stx.stx_mtime.tv_nsec,
                    stx.stx_ino, std::nullopt};
    // The mask tells whether the file system really supplied a birth time.
    if (stx.stx_mask & STATX_BTIME) stamp.created = static_cast<std::time_t>(stx.stx_btime.tv_sec);
    return stamp;
}

}  // namespace tarnlex::providers
