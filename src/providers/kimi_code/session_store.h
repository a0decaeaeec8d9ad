#pragma once
// Kimi Code's sessions as the provider reads them: one folder per session (an event log
// agents/main/wire.jsonl and state.json), found through <kimi home>/session_index.jsonl and by a
// scan of <kimi home>/sessions/<workspace>/<session>. Reads only; cloning is in session_clone.h.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "providers/records.h"

namespace tarnlex::providers::kimi_code {

Result<std::filesystem::path> sessions_root();
Result<std::filesystem::path> index_path();
// <session dir>/agents/main/wire.jsonl (existence not tested).
std::filesystem::path wire_path(const std::filesystem::path& session_dir);

struct KimiSessionEntry {
    std::string id;
    std::filesystem::path session_dir;
    std::string work_dir;  // possibly empty
};

// One index line: none unless it is an object with non-empty "sessionId" and "sessionDir".
std::optional<KimiSessionEntry> kimi_index_entry(std::string_view line);
// The "text" parts of a prompt's "input" joined with line feeds; "" for anything but a list.
std::string kimi_content_text(const nlohmann::json& input);
// Index entries (first valid line per id) in file order, then scanned folders in listing order.
std::vector<KimiSessionEntry> list_entries();
std::optional<std::filesystem::path> find_session_dir(const std::string& session_ref);

// The event log's records that are worth parsing (blank, non-JSON and oversized snapshot lines
// skipped); an unreadable log gives none.
std::vector<nlohmann::json> read_wire_records(const std::filesystem::path& session_dir);
std::optional<std::string> read_title(const std::filesystem::path& session_dir);
std::vector<CliMessage> read_messages_in(const std::filesystem::path& session_dir);
std::string updated_at(const std::filesystem::path& session_dir);

// Rows of the project (all for a blank path), newest first.
std::vector<CliSession> scan_sessions(const std::string& project_path);
std::optional<std::string> latest_session(const std::string& project_path);
ProviderSessionState session_state(const std::string& session_ref);
std::vector<ProviderSearchResult> search(const std::string& query, std::size_t max_results);
std::optional<TokenUsage> token_stats(const std::string& session_ref);
Result<std::string> export_markdown(const std::string& session_ref, const std::string& project_path);

}  // namespace tarnlex::providers::kimi_code
