/*
 * Turns an endpoint text into a socket path and opens either end of it. A bare name is placed in a
 * per-user folder that is created or checked on the way, while an absolute path skips that folder.
 * The client end checks the peer's uid before it hands out the descriptor; the listening end sorts
 * out a socket file that is already there. Descriptors are returned open and belong to the caller,
 * and each failure path closes its own.
 */
#include "pty/endpoint.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "pty/frame_io.h"

namespace tarnlex::pty::rpc {
namespace {

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";

Fallible<void> ensure_private_dir(const std::filesystem::path& dir) {
    // EEXIST is no failure: the folder may be left from an earlier run, and the checks below
    // decide whether it can be used.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(fmt::format("{}: {}", dir.string(), os_error_text(errno)));
    struct stat st {};
    // lstat does not follow a symbolic link, so a link in the folder's place fails the folder test
    // instead of passing for its target.
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(fmt::format("{}: {}", dir.string(), os_error_text(errno)));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{} is not a folder", dir.string()));
    if (st.st_uid != ::geteuid()) return std::unexpected(fmt::format("{} belongs to another user", dir.string()));
    // A folder of mode 0755 gives 055 here and is narrowed to 0700; one of mode 0700 gives 0 and
    // is left alone.
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
        return std::unexpected(fmt::format("{}: {}", dir.string(), os_error_text(errno)));
    return {};
}

Fallible<sockaddr_un> address_of(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const auto& s = path.native();
    // An equal size is refused too, because the copy below takes the terminating NUL along.
    if (s.size() >= sizeof(addr.sun_path)) return std::unexpected(fmt::format("path too long: {}", s));
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    return addr;
}

}  // namespace

Fallible<std::filesystem::path> socket_dir() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::filesystem::path dir;
    // A relative value would depend on the working directory, so two processes could settle on
    // different folders; it is treated like an unset one.
    if (runtime && *runtime && std::filesystem::path(runtime).is_absolute()) {
        dir = std::filesystem::path(runtime) / "tarnlex";
    } else {
        dir = fmt::format("/tmp/tarnlex-{}", ::geteuid());
    }
    TRY(ensure_private_dir(dir));
    return dir;
}

Fallible<std::filesystem::path> endpoint_path(std::string_view endpoint) {
    while (endpoint.starts_with(kPipePrefix)) endpoint.remove_prefix(kPipePrefix.size());
    // System calls read the path as a C string, which would end at the first NUL and name a
    // different socket.
    if (endpoint.find('\0') != std::string_view::npos)
        return std::unexpected("endpoint name: contains a NUL character");
    if (endpoint.empty()) return std::unexpected("endpoint name: empty");
    std::filesystem::path path;
    // By now "\\.\pipe\abc" has become "abc" and, as a bare name, ends up as abc inside
    // socket_dir().
    if (endpoint.front() == '/') {
        path = std::string(endpoint);
    } else {
        if (endpoint.find('/') != std::string_view::npos)
            return std::unexpected(fmt::format("endpoint name: {} is neither a name nor an absolute path", endpoint));
        auto dir = socket_dir();
        if (!dir) return std::unexpected("endpoint name: " + dir.error());
        path = *dir / std::string(endpoint);
    }
    // Built only to test the length, so a path that does not fit is reported here, before a socket
    // is opened.
    if (auto a = address_of(path); !a) return std::unexpected("endpoint name: " + a.error());
    return path;
}

std::string endpoint_for_id(std::string_view id) { return fmt::format("tarnlex-pty-host-{}", id); }

bool peer_uid_allowed(uid_t peer, uid_t own) { return peer == own; }

Fallible<void> check_peer(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies these credentials, so they do not rest on anything the peer sends.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return std::unexpected("peer credentials: " + os_error_text(errno));
    if (!peer_uid_allowed(cred.uid, ::geteuid()))
        return std::unexpected(fmt::format("peer uid {} is not this user ({})", cred.uid, ::geteuid()));
    return {};
}

Fallible<int> connect_endpoint(const std::filesystem::path& path) {
    auto addr = address_of(path);
    if (!addr) return std::unexpected("endpoint name: " + addr.error());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected("connect to pty-host: " + os_error_text(errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
        // Saved first, since close may overwrite errno.
        int err = errno;
        ::close(fd);
        return std::unexpected("connect to pty-host: " + os_error_text(err));
    }
    if (auto ok = check_peer(fd); !ok) {
        ::close(fd);
        return std::unexpected("connect to pty-host: " + ok.error());
    }
    return fd;
}

Fallible<int> listen_endpoint(const std::filesystem::path& path) {
    const auto addr = TRY(address_of(path));
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EADDRINUSE) {
            int err = errno;
            ::close(fd);
            return std::unexpected(os_error_text(err));
        }
        // The file alone does not tell a running host from a leftover, but a connection that
        // succeeds does; the probe socket is closed either way.
        int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool live = probe >= 0 && ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
        if (probe >= 0) ::close(probe);
        if (live) {
            ::close(fd);
            return std::unexpected(fmt::format("another pty-host already serves {}", path.string()));
        }
        ::unlink(path.c_str());
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            int err = errno;
            ::close(fd);
            return std::unexpected(os_error_text(err));
        }
    }
    ::chmod(path.c_str(), 0600);
    if (::listen(fd, 16) != 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(os_error_text(err));
    }
    return fd;
}

}  // namespace tarnlex::pty::rpc
