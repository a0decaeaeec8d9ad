#pragma once
// Private key files: OpenSSH, PEM RSA/EC (plain or encrypted), PKCS#8 (plain or encrypted) through
// libssh's decoder, and PuTTY PPK v2/v3 through our own parser.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

struct ssh_key_struct;

namespace tarnlex::ssh {

class PrivateKey {
public:
    explicit PrivateKey(ssh_key_struct* key) : key_(key) {}
    PrivateKey(PrivateKey&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }
    PrivateKey& operator=(PrivateKey&&) = delete;
    PrivateKey(const PrivateKey&) = delete;
    ~PrivateKey();
    ssh_key_struct* get() const { return key_; }

private:
    ssh_key_struct* key_;
};

// The key, or the cause of the failure (unreadable, encrypted without a passphrase, wrong
// passphrase, unknown format).
Fallible<PrivateKey> load_private_key(const std::filesystem::path& path, const std::optional<std::string>& passphrase);

// A PuTTY key file as an unencrypted OpenSSH private key text; checks the file's MAC.
Fallible<std::string> ppk_to_openssh(std::string_view text, const std::optional<std::string>& passphrase);

}  // namespace tarnlex::ssh
