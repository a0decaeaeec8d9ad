#pragma once
// Antigravity keeps its Google login in the system credential store, not in a file: the live item
// `agy` reads, and a snapshot item that parks the previous login while another account is added.
// On Linux both are Secret Service items with the attributes "service" and "username" (what the
// tool's own keyring library writes), labelled with the target name. Secrets are never logged.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnlex::platform {
class CredentialStore;
}

namespace tarnlex::tool_config::antigravity {

enum class Entry { Live, Snapshot };

struct EntryName {
    std::string_view target;  // the label: "gemini:antigravity"
    std::string_view service;
    std::string_view user;
};
EntryName entry_name(Entry entry);

class Keyring {
public:
    // A null store is a machine without a Secret Service: every call then says so.
    explicit Keyring(std::unique_ptr<platform::CredentialStore> store);
    ~Keyring();
    Keyring(Keyring&&) noexcept;
    Keyring& operator=(Keyring&&) noexcept;

    // The Secret Service of the session bus with Antigravity's item naming.
    static Keyring open();

    // The entry's text; none when there is no such item. A secret that is not UTF-8 is an error.
    Fallible<std::optional<std::string>> read(Entry entry);
    // Creates or replaces the item.
    Fallible<void> write(Entry entry, std::string_view text);
    // A missing item is no error.
    Fallible<void> remove(Entry entry);

private:
    Fallible<platform::CredentialStore*> store();
    std::unique_ptr<platform::CredentialStore> store_;
};

}  // namespace tarnlex::tool_config::antigravity
