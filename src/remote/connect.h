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

struct ConnectRemoteHostInput {
    std::string host_id;
    std::optional<std::string> password, passphrase;
    bool remember = false;
    bool reset_host_key = false;
    // The key the user was shown and accepted for a host without a pin (or whose pin is being
    // reset): the server must present exactly this one, which is then pinned.
    std::optional<std::string> trusted_fingerprint;
};

struct TestRemoteHostInput {
    std::string hostname;
    std::uint16_t port = 22;
    std::string username, auth_method;
    std::optional<std::string> private_key_path, password, passphrase;
};

// The agent tools' executables the probe looks for.
std::vector<std::string> tool_executables(const providers::registry::ProviderRegistry& registry);

Result<ssh::RemoteEnvReport> connect_host(const std::shared_ptr<database::Database>& db, ssh::HostSecrets& secrets,
                                          ssh::SshConnectionPool& pool,
                                          const providers::registry::ProviderRegistry& registry,
                                          const ConnectRemoteHostInput& input);

// The probe again on a connected host (fingerprint empty, verification "match").
Result<ssh::RemoteEnvReport> detect_env(database::Database& db, ssh::SshConnectionPool& pool,
                                        const providers::registry::ProviderRegistry& registry, const std::string& host_id);

Result<ssh::RemoteEnvReport> test_connection(const providers::registry::ProviderRegistry& registry,
                                             const TestRemoteHostInput& input);

}  // namespace tarnlex::remote
