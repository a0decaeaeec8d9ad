#pragma once
// The per-install token that guards the endpoint's routes: kept in the Secret Service, or, where
// there is none, in an owner-only file of the data folder. Read again at every start of the
// endpoint, so a token replaced in the store takes effect at the next start.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnlex::platform {
class CredentialStore;
}

namespace tarnlex::mcp_host {

struct InstallTokenPlace {
    std::string service;          // "<identifier>.mcp"
    std::string account;          // "install-token" or "install-token-instance-<n>"
    std::filesystem::path file;   // <data dir>/.mcp-install-token[-instance-<n>]
};

InstallTokenPlace install_token_place(const std::filesystem::path& data_dir, std::optional<std::uint32_t> instance,
                                      std::string_view identifier);

// The stored token (trimmed; blank counts as none), moving a file token into the store when
// there is one; else a new token, stored in the store or else written to the file (0600 from
// the start). Without a store, store is null. Fails only when the file cannot be written.
Fallible<std::string> resolve_install_token(const InstallTokenPlace& place, platform::CredentialStore* store);

}  // namespace tarnlex::mcp_host
