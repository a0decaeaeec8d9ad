/*
 * Works out which transcript a session has moved on to, in two ways. resolve_chain_leaf starts
 * from a known id, goes back to the root of its chain and then forward one successor at a time.
 * detect_active_session needs no link between files: it takes the latest modified transcript of
 * the project folder that passes its filters. Both answer none when the result is the id the
 * caller already had.
 */
#include "transcripts/live_session.h"

#include <algorithm>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/json_utils.h"
#include "core/text.h"
#include "transcripts/clear_chain.h"
#include "transcripts/limits.h"
#include "transcripts/location.h"
#include "transcripts/transcript_reader.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tarnlex::transcripts::claude_sessions {
namespace {

// Whether the file holds a user or assistant line, reading only up to the first one.
bool has_real_message(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    for (std::string line; std::getline(in, line);) {
        // Invalid UTF-8 met before the first real message rules the file out.
        if (core::first_invalid_utf8(line)) return false;
        std::string trimmed = core::trim(line);
        if (trimmed.empty()) continue;
        // A cheap text test that spares most parsing; it matches only keys written without a blank
        // after the colon. The parse below is still needed, since
        // {"type":"progress","data":{"type":"user"}} passes here but is no user line.
        if (trimmed.find("\"type\":\"user\"") == std::string::npos &&
            trimmed.find("\"type\":\"assistant\"") == std::string::npos)
            continue;
        json value = core::parse_json(trimmed);
        if (value.is_discarded() || !value.is_object()) continue;
        auto type = value.find("type");
        if (type != value.end() && type->is_string() && (*type == "user" || *type == "assistant")) return true;
    }
    return false;
}

std::int64_t mtime_ms(const fs::directory_entry& entry) {
    std::error_code ec;
    auto t = entry.last_write_time(ec);
    // An unreadable time counts as 0, so the file falls out for any positive since_ms.
    if (ec) return 0;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::file_clock::to_sys(t).time_since_epoch())
                  .count();
    return ms < 0 ? 0 : ms;
}

}  // namespace

std::optional<std::string> resolve_chain_leaf(const fs::path& projects_dir, std::string_view project_path,
                                              std::string_view session_id) {
    std::optional<fs::path> folder;
    // The folder that really holds the transcript wins; the one derived from the project path is
    // only the fallback.
    if (auto found = find_session_jsonl(projects_dir, project_path, session_id); found && *found)
        folder = (*found)->parent_path();
    else
        folder = find_project_dir(projects_dir, project_path);
    std::string current(session_id);
    if (folder) {
        current = find_clear_root(projects_dir, project_path, *folder, session_id);
        // The bound ends the walk even if successors should form a loop.
        for (int hop = 0; hop < limits::kChainSteps; ++hop) {
            auto found = find_session_jsonl(projects_dir, project_path, current);
            if (!found || !*found) break;
            auto parsed = parse_transcript_messages(**found);
            // A transcript that fails to parse is passed on as an empty message list, so the walk
            // is not ended by that alone.
            auto next = find_clear_successor(*folder, current, parsed ? *parsed : std::vector<SessionMessage>{});
            if (!next) break;
            current = next->stem;
        }
    }
    if (current == session_id) return std::nullopt;
    return current;
}

std::optional<std::string> detect_active_session(const fs::path& projects_dir, std::string_view project_path,
                                                 std::string_view expected_id, std::int64_t since_ms,
                                                 const std::vector<std::string>& exclude_ids) {
    auto folder = find_project_dir(projects_dir, project_path);
    if (!folder) return std::nullopt;
    std::error_code ec;
    fs::directory_iterator it(*folder, ec);
    if (ec) return std::nullopt;
    std::optional<std::pair<std::int64_t, std::string>> best;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& path = it->path();
        if (path.extension() != ".jsonl") continue;
        std::string id = path.stem().string();
        if (core::first_invalid_utf8(id)) continue;
        if (std::find(exclude_ids.begin(), exclude_ids.end(), id) != exclude_ids.end()) continue;
        std::int64_t t = mtime_ms(*it);
        if (t < since_ms) continue;
        // Tested last because it opens and reads the file, unlike the checks on name and time.
        if (!has_real_message(path)) continue;
        // With equal times the first one met stays.
        if (!best || t > best->first) best.emplace(t, std::move(id));
    }
    // Only the newest is compared: if it is expected_id, the answer is none even when older files
    // qualified.
    if (!best || best->second == expected_id) return std::nullopt;
    return best->second;
}

}  // namespace tarnlex::transcripts::claude_sessions
