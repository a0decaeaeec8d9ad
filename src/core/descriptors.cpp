/*
 * Sets descriptor flags and limits through the kernel without raising errors; a returned limit of
 * 0 means it could not be read.
 */
#include "core/descriptors.h"

#include <fcntl.h>
#include <sys/resource.h>

namespace tarnlex::core {

void close_on_exec(int fd) {
    if (fd < 0) return;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

std::uint64_t raise_open_file_limit() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 0;
    if (files.rlim_cur < files.rlim_max) {
        // Raised on a copy, so when setrlimit refuses, the old soft limit is still returned.
        rlimit raised = files;
        raised.rlim_cur = files.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
    }
    return static_cast<std::uint64_t>(files.rlim_cur);
}

}  // namespace tarnlex::core
