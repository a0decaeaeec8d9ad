#pragma once
// The bodies of the Claude Code profile commands that do more than one store call: create,
// edit (re-applying the active local profile) and delete (re-syncing the proxy variables).
#include <optional>
#include <string>

#include "api_config/api_profile.h"
#include "api_config/proxy_services.h"
#include "core/error.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::api_config {

struct CreateProfileInput {
    std::string name, provider, api_key, base_url;
    std::optional<std::string> model;
    std::optional<bool> use_proxy;
    std::optional<std::string> key_auth_type;
    std::optional<std::string> workspace_id;
};
// A new, inactive Claude Code API-key profile; nothing is written to Claude's files.
Result<ApiProfile> create_api_profile(database::Database& db, const CreateProfileInput& input);

struct UpdateProfileInput {
    std::string id, name, provider, api_key, base_url;
    std::optional<std::string> model;
    std::optional<bool> use_proxy;
    std::optional<std::string> key_auth_type;
};
// Edits the row; when it is the active profile of the local workspace, writes it into the
// local Claude files again (a remote workspace's files are the switch's business).
Result<void> update_api_profile(database::Database& db, const UpdateProfileInput& input, const ProxyServices& proxies);
// Deletes the row; the Claude files stay as they are.
Result<void> delete_api_profile(database::Database& db, const std::string& id, const ProxyServices& proxies);

}  // namespace tarnlex::api_config
