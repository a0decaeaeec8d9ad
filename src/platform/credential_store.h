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
    // The secret's bytes as stored (not checked for UTF-8); none when there is no such item.
    virtual Fallible<std::optional<std::string>> read(std::string_view service, std::string_view account) = 0;
    virtual Fallible<void> write(std::string_view service, std::string_view account, std::string_view secret) = 0;
    // A missing entry is no error.
    virtual Fallible<void> remove(std::string_view service, std::string_view account) = 0;
};

// How a store names its items, so that it shares them with the program that owns them: the schema
// (empty: none, the items carry only "service" and the account attribute, as other keyring
// libraries write them, and one item is kept per pair), the attribute that holds the account, and
// each item's label.
struct CredentialNaming {
    std::string schema;
    std::string account_attribute;
    std::string (*label)(std::string_view service, std::string_view account) = nullptr;
};

// The Secret Service of the session bus, or none when no session bus or no service answers.
// Tarnlex's own items: schema "com.vornesk.tarnlex.Credential", attribute "account".
std::unique_ptr<CredentialStore> open_secret_service();
std::unique_ptr<CredentialStore> open_secret_service(const CredentialNaming& naming);

}  // namespace tarnlex::platform
