#pragma once
// Copying API-key profiles of one tool from one workspace into another as new profiles, with a
// note on base URLs that cannot work on the other machine. Logins are never copied.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::api_config {

struct CopyItem {
    std::string source_profile_id;
    std::optional<std::string> base_url_override;
    std::optional<std::string> name_override;
};

struct CopyCandidate {
    std::string id, name, provider, base_url, model, url_risk, risk_reason;
};
nlohmann::ordered_json to_json(const CopyCandidate& candidate);

struct CopyResult {
    std::vector<std::string> created;
    std::vector<std::string> errors;
};
nlohmann::ordered_json to_json(const CopyResult& result);

struct UrlRisk {
    std::string risk;    // "none", "local-only" or "lan-only"
    std::string reason;  // empty for "none"
    bool operator==(const UrlRisk&) const = default;
};
UrlRisk url_risk(std::string_view base_url);

Result<std::vector<CopyCandidate>> list_workspace_copy_candidates(database::Database& db, std::string_view source_workspace,
                                                                  std::string_view target_workspace, std::string_view tool_id);
// Never fails for an item: each failure is one message in `errors` and the others go on.
CopyResult copy_profiles_to_workspace(database::Database& db, const std::vector<CopyItem>& items,
                                      std::string_view target_workspace);

}  // namespace tarnlex::api_config
