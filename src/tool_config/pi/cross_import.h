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
#include "core/record_json.h"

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

// Another tool's profile with the Pi provider it would feed, or why it cannot.
struct CrossImportCandidate {
    std::string source_profile_id;
    std::string source_tool_id;
    std::string source_name;
    std::string source_provider;
    std::string base_url;
    std::string model;
    std::optional<std::string> target_provider;
    std::optional<std::string> blocked_reason;
};
constexpr auto fields_of(const CrossImportCandidate*) {
    using R = CrossImportCandidate;
    return std::tuple{core::field("sourceProfileId", &R::source_profile_id),
                      core::field("sourceToolId", &R::source_tool_id), core::field("sourceName", &R::source_name),
                      core::field("sourceProvider", &R::source_provider), core::field("baseUrl", &R::base_url),
                      core::field("model", &R::model), core::field("targetProvider", &R::target_provider),
                      core::field("blockedReason", &R::blocked_reason)};
}
nlohmann::ordered_json to_json(const CrossImportCandidate& candidate);
// The made profiles' ids and "<displayName>：<error>" for each item that failed.
struct CrossImportResult {
    std::vector<std::string> created;
    std::vector<std::string> errors;
};
constexpr auto fields_of(const CrossImportResult*) {
    using R = CrossImportResult;
    return std::tuple{core::field("created", &R::created), core::field("errors", &R::errors)};
}
nlohmann::ordered_json to_json(const CrossImportResult& result);

Fallible<std::vector<CrossImportCandidate>> cross_import_candidates(database::Database& db, std::string_view workspace_id);
// One item's failure never stops the next.
CrossImportResult import_cross_profiles(database::Database& db, const std::vector<CrossImportItem>& items,
                                        std::string_view workspace_id);

}  // namespace tarnlex::tool_config::pi
