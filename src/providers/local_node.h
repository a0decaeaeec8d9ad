#pragma once
// The local Node.js environment the npm-based tools need: node's version and path, npm's
// version and the version manager that owns the installation. The user may pin a node
// executable as the custom path of the cli_tools row "node".
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "providers/tool_store.h"

namespace tarnlex::providers {

struct LocalNodeEnv {
    bool node_installed = false;
    std::optional<std::string> node_version;
    std::optional<std::string> node_path;
    bool node_meets_min = false;
    bool npm_installed = false;
    std::optional<std::string> npm_version;
    std::optional<std::string> manager;
    std::uint32_t min_required = 0;
};

void to_json(nlohmann::json& j, const LocalNodeEnv& v);
void to_json(nlohmann::ordered_json& j, const LocalNodeEnv& v);

// Folders that may hold a version manager's node, in the order they are tried: nvm's newest
// version, volta, fnm's default alias, asdf's newest Node.js install.
std::vector<std::string> node_install_dirs();

// The whole probe; custom_path is the pinned node executable, if any.
LocalNodeEnv detect_node_blocking(const std::optional<std::string>& custom_path);

// The command bodies.
LocalNodeEnv detect_local_nodejs(providers::ToolStore& store);
Result<void> set_local_node_custom_path(providers::ToolStore& store, const std::optional<std::string>& custom_path);
Result<std::optional<std::string>> get_local_node_custom_path(providers::ToolStore& store);

}  // namespace tarnlex::providers
