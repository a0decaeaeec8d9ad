#pragma once
// Sessions the agent tools hold that the session list does not know yet: discovery (each found
// session classified against the rows of its workspace by (tool id, tool session id)) and the
// import of the ones the user picked as new rows.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/record_json.h"
#include "database/database.h"
#include "providers/records.h"
#include "providers/registry.h"

namespace tarnlex::sessions {

// A row of the workspace bound to a tool session.
struct BoundSession {
    std::string provider_id;
    std::string cli_session_id;
    std::string id;
    std::string title;
    bool trashed = false;
};
Result<std::vector<BoundSession>> list_bound_sessions(database::Database& db, const std::string& workspace_id);

struct KnownSession {
    std::string id;
    std::string title;
    bool trashed = false;
};
// A live row wins over trashed ones; of several live rows the first, of trashed rows the last.
using KnownLookup = std::map<std::pair<std::string, std::string>, KnownSession>;
KnownLookup known_lookup(const std::vector<BoundSession>& rows);

// The workspace's recent project folders, then the folders of all live rows; each once.
Result<std::vector<std::string>> known_project_paths(database::Database& db, const std::string& workspace_id);

// How a found session stands against the workspace's rows: the row it already has (exists,
// in_trash), or why it cannot be imported (unsupported).
enum class CandidateKind { importable, exists, in_trash, unsupported };
constexpr std::array<std::string_view, 4> words_of(const CandidateKind*) {
    return {"importable", "exists", "in_trash", "unsupported"};
}
struct CandidateStatus {
    CandidateKind kind = CandidateKind::importable;
    std::optional<std::string> local_id;
    std::optional<std::string> local_title;
    std::optional<std::string> reason;
};
constexpr auto fields_of(const CandidateStatus*) {
    using S = CandidateStatus;
    return std::tuple{core::field("kind", &S::kind), core::field("local_id", &S::local_id),
                      core::field("local_title", &S::local_title), core::field("reason", &S::reason)};
}

struct ImportExternalItem {
    std::string provider_id;
    std::string cli_session_id;
    std::string project_path;
    std::optional<std::string> title;
    std::string created_at;
    std::string updated_at;
};
constexpr auto fields_of(const ImportExternalItem*) {
    using I = ImportExternalItem;
    using core::field;
    return std::tuple{field("provider_id", &I::provider_id), field("cli_session_id", &I::cli_session_id),
                      field("project_path", &I::project_path), field("title", &I::title),
                      field("created_at", &I::created_at),   field("updated_at", &I::updated_at)};
}

// A found session: what its import takes, with its size, its file and its standing.
struct ExternalCandidate : ImportExternalItem {
    std::uint32_t message_count = 0;
    std::string file_path;
    CandidateStatus status;
};
constexpr auto fields_of(const ExternalCandidate*) {
    using C = ExternalCandidate;
    return std::tuple_cat(fields_of(static_cast<const ImportExternalItem*>(nullptr)),
                          std::tuple{core::field("message_count", &C::message_count), core::field("file_path", &C::file_path),
                                     core::field("status", &C::status)});
}

// Appends one candidate per accepted session of one tool, in scan order.
void classify_candidates(const std::string& provider_id, const std::vector<providers::CliSession>& found,
                         const KnownLookup& known, std::vector<ExternalCandidate>& out);

// Each tool's sessions of one scan, or why its store could not be read.
using ToolScanResults = std::vector<std::pair<std::string, Fallible<std::vector<providers::CliSession>>>>;
// Scans the tools given the workspace's known project folders.
using ToolScanner = std::function<ToolScanResults(const std::vector<std::string>& known_project_paths)>;
// One tool's scan: how many sessions it found, or why its store could not be read.
struct ToolScan {
    std::string provider_id;
    std::uint64_t scanned = 0;
    std::optional<std::string> error;
};
constexpr auto fields_of(const ToolScan*) {
    return std::tuple{core::field("provider_id", &ToolScan::provider_id), core::field("scanned", &ToolScan::scanned),
                      core::field("error", &ToolScan::error)};
}
struct Discovery {
    std::vector<ExternalCandidate> candidates;  // newest update first
    std::vector<ToolScan> providers;
};
constexpr auto fields_of(const Discovery*) {
    return std::tuple{core::field("candidates", &Discovery::candidates), core::field("providers", &Discovery::providers)};
}
nlohmann::ordered_json to_json(const Discovery& discovery);

// discover_external_sessions over a workspace's scan.
Result<Discovery> discovery_result(database::Database& db, const std::string& workspace_id,
                                                const ToolScanner& scan);

// discover_external_sessions on this machine.
Result<Discovery> discover_local_sessions(database::Database& db,
                                                       const providers::ProviderRegistry& registry,
                                                       const std::optional<std::string>& provider_id);

// The object form (snake_case keys) or the array of the six values in that order.
Result<ImportExternalItem> import_external_item_from_json(const nlohmann::json& value);

// What an import did: rows added, identities already known, each failure's text, the new row ids.
struct ImportedSessions {
    std::uint64_t added = 0;
    std::uint64_t skipped = 0;
    std::vector<std::string> failed;
    std::vector<std::string> imported_ids;
};
constexpr auto fields_of(const ImportedSessions*) {
    using I = ImportedSessions;
    return std::tuple{core::field("added", &I::added), core::field("skipped", &I::skipped),
                      core::field("failed", &I::failed), core::field("imported_ids", &I::imported_ids)};
}
nlohmann::ordered_json to_json(const ImportedSessions& result);
Result<ImportedSessions> import_external_sessions(database::Database& db,
                                                        const std::vector<ImportExternalItem>& items,
                                                        const std::optional<std::string>& color,
                                                        const std::optional<std::string>& workspace_id);

}  // namespace tarnlex::sessions
