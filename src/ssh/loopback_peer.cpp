/*
 * Asks the local Linux kernel which user owns the socket at the other end of a TCP connection. It
 * reads both addresses of fd, swaps them to describe the peer's own socket, and sends that as a
 * sock_diag query over netlink. A uid comes back only from a reply whose ports match; every
 * failure on the way gives nullopt, which callers must treat as an unknown owner.
 */
#include "ssh/loopback_peer.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "secrets/private_files.h"

namespace tarnlex::ssh {

std::optional<uid_t> loopback_peer_uid(int fd) {
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) return std::nullopt;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) return std::nullopt;
    if (local.ss_family != peer.ss_family) return std::nullopt;

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without the dump flag the query names a single socket, so both addresses and both ports have
    // to be filled in.
    message.header.nlmsg_flags = NLM_F_REQUEST;
    auto& req = message.request;
    req.sdiag_family = static_cast<std::uint8_t>(peer.ss_family);
    req.sdiag_protocol = IPPROTO_TCP;
    req.idiag_states = ~0u;
    // No cookie is known for the peer's socket, so the kernel is told to match by address and port
    // alone.
    req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    // The peer's socket: its source is the peer's address, its destination ours.
    if (peer.ss_family == AF_INET) {
        auto& p = reinterpret_cast<sockaddr_in&>(peer);
        auto& l = reinterpret_cast<sockaddr_in&>(local);
        // Ports stay in network byte order on both sides, so they are copied without conversion.
        req.id.idiag_sport = p.sin_port;
        req.id.idiag_dport = l.sin_port;
        std::memcpy(req.id.idiag_src, &p.sin_addr, sizeof p.sin_addr);
        std::memcpy(req.id.idiag_dst, &l.sin_addr, sizeof l.sin_addr);
    } else if (peer.ss_family == AF_INET6) {
        auto& p = reinterpret_cast<sockaddr_in6&>(peer);
        auto& l = reinterpret_cast<sockaddr_in6&>(local);
        req.id.idiag_sport = p.sin6_port;
        req.id.idiag_dport = l.sin6_port;
        std::memcpy(req.id.idiag_src, &p.sin6_addr, sizeof p.sin6_addr);
        std::memcpy(req.id.idiag_dst, &l.sin6_addr, sizeof l.sin6_addr);
    } else {
        return std::nullopt;
    }

    secrets::UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!nl) return std::nullopt;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(nl.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return std::nullopt;
    alignas(nlmsghdr) char buffer[8192];
    auto n = ::recv(nl.get(), buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    auto len = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        // An error reply, such as for a socket that was not found, has another type and ends the
        // search.
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;
        // The payload must be long enough for inet_diag_msg before it is read as one.
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
        auto* diag = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
        // Skips an answer about another socket: a listener on the same port, for example, has
        // remote port 0.
        if (diag->id.idiag_sport != req.id.idiag_sport || diag->id.idiag_dport != req.id.idiag_dport) continue;
        return static_cast<uid_t>(diag->idiag_uid);
    }
    return std::nullopt;
}

}  // namespace tarnlex::ssh
