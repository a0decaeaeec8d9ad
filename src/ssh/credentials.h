#pragma once
// Remembered SSH passwords and passphrases: in the Secret Service where one runs, else (and
// whenever it refuses) sealed "enc:v1:" values in the settings table. Never in clear, never logged.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/credential_store.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::ssh {

enum class SecretKind { Password, Passphrase };

// A credential store on the settings table; each secret sealed with the per-install key under
// "ssh.credential.<service>.<account>". Refuses to store anything without a working key.
class SealedSettingsStore : public platform::CredentialStore {
public:
    explicit SealedSettingsStore(std::shared_ptr<database::Database> db) : db_(std::move(db)) {}
    Fallible<std::optional<std::string>> read(std::string_view service, std::string_view account) override;
    Fallible<void> write(std::string_view service, std::string_view account, std::string_view secret) override;
    Fallible<void> remove(std::string_view service, std::string_view account) override;

private:
    std::shared_ptr<database::Database> db_;
};

class HostSecrets {
public:
    // primary may be null (no Secret Service); fallback is always there.
    HostSecrets(std::unique_ptr<platform::CredentialStore> primary, std::unique_ptr<platform::CredentialStore> fallback);
    // The Secret Service when it answers, with the sealed settings behind it.
    static HostSecrets open(std::shared_ptr<database::Database> db);

    Fallible<std::optional<std::string>> recall(const std::string& host_id, SecretKind kind);
    Fallible<void> remember(const std::string& host_id, SecretKind kind, std::string_view secret);
    // Both kinds, from both stores.
    Fallible<void> forget(const std::string& host_id);

private:
    std::unique_ptr<platform::CredentialStore> primary_;
    std::unique_ptr<platform::CredentialStore> fallback_;
};

}  // namespace tarnlex::ssh
