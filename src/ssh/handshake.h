#pragma once
// Opening a session: the TCP connect and SSH key exchange (cancellable, retried when the server
// cut it off), the host key's fingerprint, and authentication by password or private key.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "ssh/auth.h"
#include "ssh/routes.h"
#include "ssh/session_handle.h"

namespace tarnlex::ssh {

// The error text of a connect the user cancelled; callers show no error for it.
inline constexpr std::string_view kConnectCancelled = "__CONNECT_CANCELLED__";

// Polled while a connect waits; true stops it with kConnectCancelled. Empty: never.
using CancelCheck = std::function<bool()>;

struct HandshakeOutcome {
    SessionHandle session;
    std::string fingerprint;  // "SHA256:" and 43 Base64 characters, as `ssh-keygen -lf` prints
    std::shared_ptr<RouteTable> routes;
};

struct HandshakeTiming {
    std::chrono::milliseconds timeout;       // TCP connect plus key exchange, per attempt
    std::chrono::milliseconds backoff_base;  // pause after transient attempt n: base * 2^(n-1)
};
HandshakeTiming default_handshake_timing();

// Up to three attempts; errors are the user-facing texts.
Fallible<HandshakeOutcome> handshake(std::string_view host_id, const std::string& hostname, std::uint16_t port,
                                     const CancelCheck& cancel, const HandshakeTiming& timing);

// Password or private key; the agent is not offered.
Fallible<void> authenticate(SessionHandle& session, const std::string& username, const SshAuth& auth,
                            const CancelCheck& cancel);

// Errors of a server that cut the exchange off (connection limits, restarts, firewalls).
bool is_transient_handshake_error(std::string_view text);

}  // namespace tarnlex::ssh
