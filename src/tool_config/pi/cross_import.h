#pragma once
// Pi profiles made from other tools' API profiles: the candidates of a workspace with the Pi
// provider each would feed (or why it cannot), and the import of chosen ones. Logins never move
// between tools; the import activates nothing and writes no file.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::tool_config::pi {

struct CrossImportItem {
    std::string source_profile_id;
    std::string target_provider;
    std::optional<std::string> name;  // used as given, even when empty
    std::string display_name;         // names the item in errors
};

// [{sourceProfileId, sourceToolId, sourceName, sourceProvider, baseUrl, model, targetProvider, blockedReason}]
Fallible<nlohmann::ordered_json> cross_import_candidates(database::Database& db, std::string_view workspace_id);
// {created: [ids], errors: ["<displayName>：<error>"]}; one item's failure never stops the next.
nlohmann::ordered_json import_cross_profiles(database::Database& db, const std::vector<CrossImportItem>& items,
                                             std::string_view workspace_id);

}  // namespace tarnlex::tool_config::pi
