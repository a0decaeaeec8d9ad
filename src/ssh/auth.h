#pragma once
// How a host is authenticated and what a connect says about its host key.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tarnlex::ssh {

struct KeyAuth {
    std::string private_key_path;
    std::optional<std::string> passphrase;
};
struct AgentAuth {};
struct PasswordAuth {
    std::string password;
};
// Secrets in it live only in memory.
using SshAuth = std::variant<KeyAuth, AgentAuth, PasswordAuth>;


// The server presented the expected fingerprint, or a live pooled connection was reused.
struct Verified {};
// Nothing was pinned and the server presented the key the caller accepted: authenticated and
// pooled; the caller pins this fingerprint.
struct Unpinned {
    std::string fingerprint;
};
// Nothing was pinned and the server presented a key the caller has not accepted: the session
// was closed right after the key exchange, before any secret was sent; nothing pooled. The
// caller shows the fingerprint and connects again with it accepted.
struct NotAccepted {
    std::string fingerprint;
};
// Another key than the pinned one: the session was closed and nothing pooled.
struct Mismatch {
    std::string expected;
    std::string actual;
};
using HostKeyVerdict = std::variant<Verified, Unpinned, NotAccepted, Mismatch>;

// "key", "agent" or "password": the remote_hosts auth_method values.
inline std::string_view auth_method_name(const SshAuth& auth) {
    if (std::holds_alternative<KeyAuth>(auth)) return "key";
    if (std::holds_alternative<AgentAuth>(auth)) return "agent";
    return "password";
}

}  // namespace tarnlex::ssh
