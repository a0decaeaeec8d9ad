/*
 * Takes a port in a forked child, runs the caller's send against it and returns the bytes the
 * child was sent. Three pipes keep the two processes in step: one tells the parent that the child
 * listens, one tells the child that send has returned, and one carries the bytes back.
 */
#include "support/squatter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarnlex::testing {

std::string what_a_squatter_receives(std::uint16_t port, const std::function<void()>& send) {
    const passwd* nobody = ::getpwnam("nobody");
    int ready[2], seen[2], sent[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(seen), 0);
    EXPECT_EQ(::pipe(sent), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // Under root the child becomes another user, so the port is held by a different account.
        // The group goes first, because after setuid the process may no longer change it.
        if (::getuid() == 0 && (!nobody || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)) ::_exit(2);
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0) ::_exit(3);
        (void)!::write(ready[1], "r", 1);
        // A connection, or the end of the client's send with none made (the sent pipe closes).
        ::close(sent[1]);
        pollfd waits[2] = {{listener, POLLIN, 0}, {sent[0], POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) ::_exit(4);
        // Send returned without connecting: nothing is written back and the result is empty.
        if (!(waits[0].revents & POLLIN)) ::_exit(0);
        const int peer = ::accept(listener, nullptr, nullptr);
        std::string got;
        char buffer[4096];
        pollfd p{peer, POLLIN, 0};
        // The client may keep the connection open for its answer, so 500 ms of silence also ends
        // the request.
        while (::poll(&p, 1, 500) > 0) {
            const ssize_t n = ::read(peer, buffer, sizeof buffer);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        // Answered before the bytes go back, since the parent reads them only after send returns,
        // and send may be waiting for this reply.
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
        (void)!::write(peer, answer.data(), answer.size());
        (void)!::write(seen[1], got.data(), got.size());
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(seen[1]);
    ::close(sent[0]);
    char r = 0;
    // Waits until the child listens. If the child exits early, its end of the pipe closes and the
    // read returns 0, not 1.
    EXPECT_EQ(::read(ready[0], &r, 1), 1) << "the squatter could not take the port";
    send();
    ::close(sent[1]);
    std::string received;
    char buffer[4096];
    // Ends when the child exits, as the parent has closed its own write end.
    for (ssize_t n; (n = ::read(seen[0], buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<std::size_t>(n));
    ::close(ready[0]);
    ::close(seen[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return received;
}

}  // namespace tarnlex::testing
