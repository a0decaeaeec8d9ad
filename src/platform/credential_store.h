#pragma once
// The operating system's credential store: secrets by service and account. On Linux the Secret
// Service (GNOME Keyring, KWallet) through libsecret; nothing else here sees libsecret.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnlex::platform {

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    virtual Fallible<std::optional<std::string>> read(std::string_view service, std::string_view account) = 0;
    virtual Fallible<void> write(std::string_view service, std::string_view account, std::string_view secret) = 0;
    // A missing entry is no error.
    virtual Fallible<void> remove(std::string_view service, std::string_view account) = 0;
};

// The Secret Service of the session bus, or none when no session bus or no service answers.
std::unique_ptr<CredentialStore> open_secret_service();

}  // namespace tarnlex::platform
