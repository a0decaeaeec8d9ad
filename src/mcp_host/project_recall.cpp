// recall_project_experience: what the application already knows of a project, from its stored
// memories and its own sessions there. The database only; the folder itself is not read.
#include "core/text.h"
#include "database/live_sessions.h"
#include "database/session_record.h"
#include "mcp_host/project_tools.h"
#include "mcp_host/session_tools.h"
#include "notification/render.h"
#include "project_broker/path_guard.h"
#include "sessions/memories.h"
#include "startup/app_state.h"
#include "transcripts/claude_sessions.h"

namespace tarnlex::mcp_host {

namespace {

using nlohmann::json;

constexpr std::size_t kMemoryHits = 30;
constexpr std::size_t kSessionHits = 20;
constexpr std::size_t kDeepSnippetChars = 2000;
constexpr std::size_t kCheapSnippetChars = 160;

// Only the text is folded here, so the needle must already be in lower case: "rust" finds "Rust",
// but "Rust" as a needle would find nothing. An empty needle matches any text.
bool has(std::string_view text, std::string_view lower_needle) {
    return lower_needle.empty() || core::unicode_lower(text).find(lower_needle) != std::string::npos;
}

}  // namespace

ToolOutcome recall_project_experience_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope) {
    if (auto denied = deny_scoped_project_tools(scope)) return std::unexpected(*denied);
    auto path = TRY(require_str_arg(call.args, "path"));
    // Folded once for both loops below. A query of blanks ends up empty, which turns the filter
    // off.
    const std::string query = core::unicode_lower(core::trim_unicode(text_arg(call.args, "query").value_or("")));
    const bool deep = core::ascii_lower(text_arg(call.args, "depth").value_or("")) == "deep";

    auto memories = sessions::list_project_memories(*state.db, path);
    if (!memories) return std::unexpected(store_failure(memories.error()));
    json from_memory = json::array();
    for (const auto& m : *memories) {
        // Only kept rows count towards the limit: if 12 of 100 memories match, all 100 are looked
        // at.
        if (from_memory.size() >= kMemoryHits) break;
        if (!query.empty() && !has(m.title, query) && !has(m.content, query) && !has(m.tags, query)) continue;
        std::optional<std::string> snippet;
        // Cheap mode prefers the part of the content around the hit. When hit_window gives none,
        // as can happen if only the title or the tags matched, the content cut to 160 characters
        // stands in. Deep mode skips the window and cuts at 2000.
        if (!deep) snippet = hit_window(m.content, query);
        if (!snippet) snippet = notification::truncate_chars(m.content, deep ? kDeepSnippetChars : kCheapSnippetChars);
        from_memory.push_back({{"category", m.category}, {"id", m.id}, {"snippet", *snippet}, {"tags", m.tags}, {"title", m.title}});
    }

    auto sessions = database::list_live_sessions(*state.db);
    if (!sessions) return std::unexpected(store_failure(sessions.error()));
    // Both sides are compared as keys, not as raw text, so the caller's spelling of the path need
    // not equal the stored one.
    const std::string key = project_broker::project_path_key(path);
    json from_sessions = json::array();
    for (const auto& s : *sessions) {
        if (from_sessions.size() >= kSessionHits) break;
        if (!s.project_path || project_broker::project_path_key(*s.project_path) != key) continue;
        if (!query.empty() && !has(s.title, query) && !(s.last_message && has(*s.last_message, query))) continue;
        // The title is tried before the last message; if neither gives a window, the snippet is
        // sent as null and the session stays listed.
        auto snippet = hit_window(s.title, query);
        if (!snippet && s.last_message) snippet = hit_window(*s.last_message, query);
        from_sessions.push_back({{"id", s.id}, {"model", s.model}, {"snippet", snippet ? json(*snippet) : json(nullptr)}, {"title", s.title}});
    }
    return json{{"fromMemory", std::move(from_memory)},
                {"fromSessions", std::move(from_sessions)},
                {"depth", deep ? "deep" : "cheap"},
                {"note", "fromMemory 是已沉淀经验(最值钱)；要某会话细节用 read_session_transcript(id, grep) 取片段(更贵)。两边都空 = 可能没历史，或 path 与记录的项目路径不一致。"}};
}

}  // namespace tarnlex::mcp_host
