#include "ssh/session_handle.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnlex::ssh {

namespace {

bool same_file(int a, int b) {
    struct stat sa {}, sb {};
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

SessionHandle& SessionHandle::operator=(SessionHandle&& other) noexcept {
    if (this != &other) {
        if (session_) ssh_free(session_);
        session_ = other.release();
    }
    return *this;
}

SessionHandle::~SessionHandle() {
    if (session_) ssh_free(session_);
}

void SessionHandle::disconnect() {
    if (!session_) return;
    disconnect_and_free(release());
}

void disconnect_and_free(ssh_session session) {
    // libssh sends SSH_DISCONNECT_BY_APPLICATION; it offers no way to choose the description.
    // A socket handed to libssh stays open on disconnect, and the disconnect makes libssh forget
    // it, so free does not close it either: it is closed here. libssh closes it itself when the
    // message cannot be written, so a second descriptor of the same socket tells afterwards
    // whether the number still names it (another thread may own the number by then).
    int fd = ssh_get_fd(session);
    int keep = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (fd >= 0 && keep < 0) {
        ssh_free(session);  // closes the socket, without the message
        return;
    }
    if (keep >= 0) {
        // libssh writes the message at once only when told the socket takes a write; otherwise it
        // queues it and the disconnect drops the queue. Never wait on a peer that stopped reading.
        if (int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT)) ssh_set_fd_towrite(session);
    }
    ssh_disconnect(session);
    if (keep >= 0) {
        if (same_file(fd, keep)) ::close(fd);
        ::close(keep);
    }
    ssh_free(session);
}

}  // namespace tarnlex::ssh
