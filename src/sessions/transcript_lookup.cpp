/*
 * Finds a session's transcript file on the local disk. resolve_session_jsonl_path checks the id
 * first and then chooses by provider: a recursive search by file name for Codex and Gemini, a
 * fixed layout of one folder level for the rest. A folder that cannot be read gives no result
 * rather than an error.
 */
#include "sessions/transcript_lookup.h"

#include "core/agent_tools.h"
#include "core/text.h"
#include "sessions/safe_id.h"
#include "workspace/tool_paths.h"

namespace tarnlex::sessions {

namespace fs = std::filesystem;

namespace {

// Depth first in listing order: a subfolder is searched as soon as it is met.
std::optional<fs::path> search_tree(const fs::path& folder, const std::string& id, std::string_view suffix) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return std::nullopt;
    for (; it != end; it.increment(ec)) {
        if (ec) return std::nullopt;
        const auto& entry = *it;
        // Kept apart from ec: an entry whose type cannot be read is treated as a file instead of
        // ending the listing.
        std::error_code type_ec;
        if (entry.is_directory(type_ec)) {
            if (auto found = search_tree(entry.path(), id, suffix)) return found;
            continue;
        }
        const std::string name = entry.path().filename().string();
        if (!core::is_valid_utf8(name)) continue;
        // The id may stand anywhere in the name: "abc1" with ".jsonl" finds "run-abc1.jsonl" but
        // not "run-abc1.json".
        if (name.find(id) != std::string::npos && name.ends_with(suffix)) return entry.path();
    }
    return std::nullopt;
}

std::optional<fs::path> search_home(const Fallible<fs::path>& home, std::string_view sub, const std::string& id,
                                    std::string_view suffix) {
    // A home that could not be determined counts as no match, the same as a missing subfolder.
    if (!home) return std::nullopt;
    std::error_code ec;
    if (!fs::is_directory(*home / sub, ec)) return std::nullopt;
    return search_tree(*home / sub, id, suffix);
}

}  // namespace

std::optional<fs::path> find_file_in_tree(const fs::path& folder, const std::string& session_id) {
    // The id becomes part of a path below, so it is checked here too for direct callers.
    if (!is_file_safe_id(session_id)) return std::nullopt;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return std::nullopt;
    for (; it != end; it.increment(ec)) {
        if (ec) return std::nullopt;
        std::error_code type_ec;
        // Only direct subfolders are looked into: folder/x/abc1.jsonl is found, folder/abc1.jsonl
        // and folder/x/y/abc1.jsonl are not.
        if (!it->is_directory(type_ec)) continue;
        auto candidate = it->path() / (session_id + ".jsonl");
        if (fs::exists(candidate, type_ec)) return candidate;
    }
    return std::nullopt;
}

std::optional<fs::path> resolve_session_jsonl_path(const std::string& provider_id, const fs::path& claude_config_dir,
                                                   const std::string& session_id) {
    // An id that is not a plain name matches nothing (an empty one would match every file).
    if (!is_file_safe_id(session_id)) return std::nullopt;
    if (provider_id == core::kCodex) return search_home(workspace::codex_home(), "sessions", session_id, ".jsonl");
    if (provider_id == core::kGemini) return search_home(workspace::gemini_home(), "tmp", session_id, ".json");
    // Any other provider id, an unknown one included, is looked up in the Claude layout.
    return find_file_in_tree(claude_config_dir / "projects", session_id);
}

}  // namespace tarnlex::sessions
