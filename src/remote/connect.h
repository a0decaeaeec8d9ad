#pragma once
// Bringing a saved host into the one pool (authentication from the row and the input, host key
// pinned on first use, the proxy tunnel, the environment probe, the row updated) and testing
// unsaved settings through a pool of their own.
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "database/database.h"
#include "providers/registry.h"
#include "ssh/credentials.h"
#include "ssh/env_probe.h"
#include "ssh/pool.h"

namespace tarnlex::remote {

// With no key pinned (a new host, or resetHostKey), a connect or test stops after the key
// exchange and answers a report holding only the server's fingerprint with verification
// "unknown": nothing was sent and nothing is stored. The caller shows the fingerprint and calls
// again with it as acceptedFingerprint; only a server presenting that key is authenticated,
// probed and (for a saved host) pinned, and its report says "match".
struct ConnectRemoteHostInput {
    std::string host_id;
    std::optional<std::string> password, passphrase;
    bool remember = false;
    bool reset_host_key = false;
    std::optional<std::string> accepted_fingerprint;
};

struct TestRemoteHostInput {
    std::string hostname;
    std::uint16_t port = 22;
    std::string username, auth_method;
    std::optional<std::string> private_key_path, password, passphrase;
    std::optional<std::string> accepted_fingerprint;
};

// The agent tools' executables the probe looks for.
std::vector<std::string> tool_executables(const providers::registry::ProviderRegistry& registry);

Result<ssh::RemoteEnvReport> connect_host(const std::shared_ptr<database::Database>& db, ssh::HostSecrets& secrets,
                                          ssh::SshConnectionPool& pool,
                                          const providers::registry::ProviderRegistry& registry,
                                          const ConnectRemoteHostInput& input);

// The probe again on a connected host (fingerprint empty, verification "match"); what it found
// replaces the host's saved tools, as a connect's probe does.
Result<ssh::RemoteEnvReport> detect_env(database::Database& db, ssh::SshConnectionPool& pool,
                                        const providers::registry::ProviderRegistry& registry, const std::string& host_id);

Result<ssh::RemoteEnvReport> test_connection(const providers::registry::ProviderRegistry& registry,
                                             const TestRemoteHostInput& input);

}  // namespace tarnlex::remote
