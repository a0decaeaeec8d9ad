/*
 * Sends what a socket takes at once, retrying after an interrupt and stopping when its buffer is
 * full.
 */
#include "http/wire.h"

#include <cerrno>
#include <sys/socket.h>

namespace tarnlex::http::wire {

std::ptrdiff_t send_now(int fd, std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL makes a closed peer an error return here instead of a SIGPIPE.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR) continue;
        else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        else return -1;
    }
    return static_cast<std::ptrdiff_t>(sent);
}

}  // namespace tarnlex::http::wire
