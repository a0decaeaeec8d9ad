/*
 * Answers the tools for snippets, memories, token statistics, dashboard figures and API profiles.
 * A handler checks the token's scope and its arguments, calls the store and shapes the rows as
 * JSON, turning a store error into a ToolFailure. Reads of local data refuse a scoped token before
 * looking at arguments, while the writing tools report bad arguments first and check the scope
 * just before they touch the store. Some answers are built as json values, others written straight
 * to text with PrettyJson, where the member order is fixed by hand.
 */
#include "mcp_host/knowledge_tools.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "api_config/profile_store.h"
#include "core/agent_tools.h"
#include "core/log.h"
#include "core/pretty_json.h"
#include "core/text.h"
#include "core/uuid.h"
#include "database/dashboard.h"
#include "database/snippets.h"
#include "mcp_host/log_target.h"
#include "mcp_host/page_events.h"
#include "mcp_host/project_roots.h"
#include "quotas/claude_token_stats.h"
#include "quotas/monthly_snapshot.h"
#include "sessions/memories.h"
#include "startup/app_state.h"

namespace tarnlex::mcp_host {

namespace {

using nlohmann::json;

constexpr std::string_view kClaudeTool = core::kClaudeCode;
constexpr std::size_t kTopProjectsByCost = 5;

// The snippet without its content, which get_snippet_tool adds. list_snippets_tool writes the same
// members by hand, so one added here must be added there too, at its alphabetical place, since
// nlohmann's objects sort their keys.
json snippet_head(const database::Snippet& s) {
    return {{"id", s.id},
            {"title", s.title},
            {"category", s.category},
            {"isTemplate", s.is_template},
            {"variables", s.variables},
            {"useCount", s.use_count}};
}

// A title given and not blank once trimmed, checked before the content.
std::expected<std::string, ToolFailure> trimmed_title(const json& args) {
    // An absent title and a blank one fail differently: none is a missing argument, "  " is an
    // error of its own. "  Notes " passes as "Notes", and the trimmed form is what gets stored.
    auto title = text_arg(args, "title");
    if (!title) return std::unexpected(missing_arg("title"));
    std::string trimmed = core::trim_unicode(*title);
    if (trimmed.empty()) return tool_failure(kind::kError, "title 不能为空");
    return trimmed;
}

// None means the write may go on; the caller must return the failure before it changes anything.
std::optional<ToolFailure> deny_scoped_local_write(const TokenScope& scope) {
    if (scope_admits_local(scope)) return std::nullopt;
    return ToolFailure{kind::kDenied, std::string(kLocalWriteOutOfScope)};
}

// JSON has no NaN or infinity, so a cost that is either becomes null, while 1.5 stays 1.5.
json finite_or_null(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

}  // namespace

ToolText list_snippets_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope) {
    if (auto denied = deny_scoped_local_read(scope)) return std::unexpected(*denied);
    const auto category = text_arg(call.args, "category");
    const auto limit = limit_arg(call.args, 50, 500);
    auto snippets = database::list_snippet_heads(*state.db);
    if (!snippets) return std::unexpected(store_failure(snippets.error()));
    // Points into the list read above, so sorting and cutting move pointers and not whole heads.
    // That list must stay alive and unchanged until the text is written.
    std::vector<const database::SnippetHead*> kept;
    for (const auto& s : *snippets)
        if (!category || s.category == *category) kept.push_back(&s);
    // Most used first. The sort is stable, so snippets with equal counts keep the order the store
    // gave them.
    std::stable_sort(kept.begin(), kept.end(), [](auto* a, auto* b) { return a->use_count > b->use_count; });
    // Cut after the filter and the sort, so the limit keeps the most used of the category: counts
    // 3, 9 and 5 with a limit of 2 leave 9 and 5.
    if (kept.size() > limit) kept.resize(limit);
    core::PrettyJson out;
    out.open_object().key("snippets").open_array();
    // The members of snippet_head, in their document's order.
    for (const auto* s : kept) {
        out.open_object()
            .key("category").text(s->category)
            .key("id").text(s->id)
            .key("isTemplate").flag(s->is_template)
            .key("title").text(s->title)
            .key("useCount").number(s->use_count)
            .key("variables").open_array();
        for (const auto& variable : s->variables) out.text(variable);
        out.close_array().close_object();
    }
    out.close_array().close_object();
    return out.take();
}

ToolOutcome get_snippet_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope) {
    if (auto denied = deny_scoped_local_read(scope)) return std::unexpected(*denied);
    auto id = text_arg(call.args, "id");
    if (!id) return std::unexpected(missing_arg("id"));
    auto snippets = database::list_snippets(*state.db);
    if (!snippets) return std::unexpected(store_failure(snippets.error()));
    // The full list is searched for an exact id, and an id that matches none ends in not found
    // below.
    for (const auto& s : *snippets) {
        if (s.id != *id) continue;
        json answer = snippet_head(s);
        answer["content"] = s.content;
        return answer;
    }
    return tool_failure(kind::kNotFound, fmt::format("snippet {} 不存在", *id));
}

ToolOutcome save_snippet_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope) {
    auto title = TRY(trimmed_title(call.args));
    auto content = text_arg(call.args, "content");
    if (!content) return std::unexpected(missing_arg("content"));
    // Checked after the arguments, so a scoped token with no content hears of the missing content
    // first. Nothing has been stored by this point.
    if (auto denied = deny_scoped_local_write(scope)) return std::unexpected(*denied);
    database::CreateSnippetInput input;
    input.title = title;
    input.content = std::move(*content);
    input.category = text_arg(call.args, "category").value_or("default");
    input.is_template = flag_arg(call.args, "isTemplate").value_or(false);
    input.from_agent = true;
    // Elements that are not strings are dropped: ["name", 1, "date"] keeps "name" and "date". An
    // absent or non-array value leaves the input's own default, whereas an empty array sets an
    // empty list.
    if (const auto* given = arg_of(call.args, "variables"); given && given->is_array()) {
        std::vector<std::string> variables;
        for (const auto& element : *given)
            if (element.is_string()) variables.push_back(element.get<std::string>());
        input.variables = std::move(variables);
    }
    // Made here rather than by the insert, so the answer can name the new snippet.
    auto id = core::new_uuid_v4();
    if (!id) return std::unexpected(store_failure(id.error()));
    if (auto stored = database::create_snippet(*state.db, *id, input); !stored) return std::unexpected(store_failure(stored.error()));
    // The window's list shows it at once, marked as an agent's.
    if (page_ready()) emit_to_page(kSnippetsChangedEvent, nullptr);
    // Gives back the trimmed title and the category in effect, "default" when none was given, so
    // the agent sees what was stored.
    return json{{"id", *id}, {"title", title}, {"category", *input.category}, {"saved", true}};
}

ToolOutcome token_stats_tool(const startup::AppState& state, const RpcReq&, const TokenScope& scope) {
    if (auto denied = deny_scoped_local_read(scope)) return std::unexpected(*denied);
    auto overview = quotas::claude_token_stats().cached_claude_stats(false);
    if (!overview) return std::unexpected(split_error_kind(overview.error()));
    // A failed merge is only logged: the statistics are still worth an answer without it.
    if (auto merged = quotas::monthly_snapshot(*state.db, std::string(kClaudeTool), *overview); !merged)
        core::log::warn(kLogTarget, "token_stats 工具合并月度快照失败: {}", merged.error());
    // A copy, so that sorting and cutting leave the overview as it was.
    auto projects = overview->project_stats;
    std::stable_sort(projects.begin(), projects.end(), [](const auto& a, const auto& b) { return a.cost_usd > b.cost_usd; });
    // Keeps the dearest after the sort: of 8 projects 5 remain, while 3 stay as they are.
    if (projects.size() > kTopProjectsByCost) projects.resize(kTopProjectsByCost);
    json top = json::array();
    for (const auto& p : projects)
        top.push_back({{"projectPath", p.project},
                       {"costUsd", finite_or_null(p.cost_usd)},
                       {"inputTokens", p.input_tokens},
                       {"outputTokens", p.output_tokens},
                       {"sessions", p.session_count}});
    // These rows use snake case where the project rows use camel case. Agents read both by name,
    // so making them alike would change the answer's format.
    json models = json::array();
    for (const auto& m : overview->model_stats)
        models.push_back({{"model", m.model},
                          {"input_tokens", m.input_tokens},
                          {"output_tokens", m.output_tokens},
                          {"cost_usd", finite_or_null(m.cost_usd)},
                          {"session_count", m.session_count}});
    // The totals come from the overview and not from the rows above, so projects cut from the top
    // list still count in them.
    return json{{"totalInputTokens", overview->total_input_tokens},
                {"totalOutputTokens", overview->total_output_tokens},
                {"totalCacheCreationTokens", overview->total_cache_creation_tokens},
                {"totalCacheReadTokens", overview->total_cache_read_tokens},
                {"totalCostUsd", finite_or_null(overview->total_cost_usd)},
                {"totalSessions", overview->total_sessions},
                {"totalMessages", overview->total_messages},
                {"topProjectsByCost", std::move(top)},
                {"modelStats", std::move(models)}};
}

ToolText dashboard_summary_tool(const startup::AppState& state, const RpcReq&, const TokenScope& scope) {
    if (auto denied = deny_scoped_local_read(scope)) return std::unexpected(*denied);
    auto stats = database::get_dashboard_stats(state.db->read());
    if (!stats) return std::unexpected(store_failure(stats.error()));
    core::PrettyJson out;
    // Members are written in alphabetical order, as a sorted nlohmann object would print them, and
    // so are those of each project. Keep a new figure in its place to hold that order.
    out.open_object()
        .key("activeSessions").number(stats->active_sessions)
        .key("monthSessions").number(stats->month_sessions)
        .key("streakDays").number(stats->streak_days)
        .key("todaySessions").number(stats->today_sessions)
        .key("topProjects").open_array();
    for (const auto& p : stats->top_projects)
        out.open_object().key("lastUsed").text(p.last_used).key("path").text(p.path).key("useCount").number(p.use_count).close_object();
    // With no top snippet the member is still there, as null, so the answer has the same shape
    // either way.
    out.close_array()
        .key("topSnippetTitle").text_or_null(stats->top_snippet_title)
        .key("totalSessions").number(stats->total_sessions)
        .key("totalSnippets").number(stats->total_snippets)
        .key("weekSessions").number(stats->week_sessions)
        .close_object();
    return out.take();
}

// Has no refusal of its own, unlike the other reads: the scope decides which workspaces are
// listed. Their profiles go into one flat array, which stays empty when none has a profile, and a
// row does not say which workspace it came from.
ToolText list_api_profiles_tool(const startup::AppState& state, const RpcReq&, const TokenScope& scope) {
    core::PrettyJson out;
    out.open_object().key("profiles").open_array();
    for (const auto& workspace : scope_workspaces(scope)) {
        // The heads only: the key and the OAuth payload never leave the application.
        auto profiles = api_config::list_profile_heads_for_tool(*state.db, workspace, kClaudeTool);
        // One workspace that cannot be read fails the whole call, and the rows already written are
        // dropped, so an agent never takes a partial list for a full one.
        if (!profiles) return std::unexpected(store_failure(profiles.error()));
        for (const auto& p : *profiles)
            out.open_object()
                .key("authType").text(p.auth_type)
                .key("baseUrl").text(p.base_url)
                .key("id").text(p.id)
                .key("isActive").flag(p.is_active)
                .key("keyAuthType").text(p.key_auth_type)
                .key("model").text(p.model)
                .key("name").text(p.name)
                .key("provider").text(p.provider)
                .key("toolId").text(p.tool_id)
                .close_object();
    }
    out.close_array().close_object();
    return out.take();
}

ToolOutcome switch_api_profile_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope) {
    auto id = text_arg(call.args, "id");
    if (!id) return std::unexpected(missing_arg("id"));
    if (auto denied = deny_scoped_local_write(scope)) return std::unexpected(*denied);
    auto profiles = api_config::list_claude_profiles(*state.db);
    if (!profiles) return std::unexpected(store_failure(profiles.error()));
    // The id is looked up before anything is set, so an unknown one gives not found and leaves the
    // active profile as it was.
    auto it = std::find_if(profiles->begin(), profiles->end(), [&](const auto& p) { return p.id == *id; });
    if (it == profiles->end()) return tool_failure(kind::kNotFound, fmt::format("profile {} 不存在", *id));
    if (auto set = api_config::set_active_profile(*state.db, "local", kClaudeTool, it->id); !set)
        return std::unexpected(store_failure(set.error()));
    // Describes the profile as it was read before the switch; the list is not read again.
    return json{{"switched", true},
                {"id", it->id},
                {"name", it->name},
                {"provider", it->provider},
                {"model", it->model},
                {"note", "切换已在 DB 完成；OAuth envelope 重建需要用户在 Tarnlex UI 切一次（GUI 路径含工具特定的 auth.json 还原逻辑）"}};
}

ToolOutcome list_memories_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope) {
    if (auto denied = deny_scoped_local_read(scope)) return std::unexpected(*denied);
    auto project = text_arg(call.args, "projectPath");
    if (!project) return std::unexpected(missing_arg("projectPath"));
    const auto limit = limit_arg(call.args, 20, 200);
    auto memories = sessions::list_project_memories(*state.db, *project);
    if (!memories) return std::unexpected(store_failure(memories.error()));
    json list = json::array();
    for (const auto& m : *memories) {
        // Tested before each row is added, so the list never grows past the limit. The rows keep
        // the store's order, with no sorting here.
        if (list.size() >= limit) break;
        // The content is left out, so an agent sees what a memory is about but not its text.
        list.push_back({{"id", m.id},
                        {"title", m.title},
                        {"category", m.category},
                        {"tags", m.tags},
                        {"isAuto", m.is_auto},
                        {"createdAt", m.created_at},
                        {"updatedAt", m.updated_at}});
    }
    return json{{"memories", std::move(list)}, {"projectPath", *project}};
}

ToolOutcome add_memory_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope) {
    auto project = text_arg(call.args, "projectPath");
    if (!project) return std::unexpected(missing_arg("projectPath"));
    // The title is checked after the project and before the content, and the first fault found is
    // the one reported.
    auto title = TRY(trimmed_title(call.args));
    auto content = text_arg(call.args, "content");
    if (!content) return std::unexpected(missing_arg("content"));
    if (auto denied = deny_scoped_local_write(scope)) return std::unexpected(*denied);
    // A note filed under a folder the person never used here would wait for a project nobody opens.
    auto known = known_project_path(state, *project);
    if (!known) return tool_failure(kind::kNotFound, fmt::format("projectPath 不是用户在 Tarnlex 里用过的项目: {}", *project));
    sessions::CreateMemoryInput input;
    // Files the memory under the path the lookup returned and not the agent's own text, so it
    // lands with the project the lookup matched.
    input.project_path = std::move(*known);
    input.title = title;
    input.content = std::move(*content);
    // Category and tags stay unset when not given; no default is filled in here, unlike a
    // snippet's category.
    input.category = text_arg(call.args, "category");
    input.tags = text_arg(call.args, "tags");
    // Marks the memory as not written by the person, who has to keep it before it enters new
    // sessions' prompts, as the answer's note tells the agent.
    input.is_auto = true;
    auto stored = sessions::insert_memory(*state.db, input);
    if (!stored) return std::unexpected(store_failure(stored.error()));
    // Taken from the stored row and not from the input, so the agent sees the values the store
    // settled on.
    return json{{"id", stored->id},
                {"title", stored->title},
                {"category", stored->category},
                {"added", true},
                {"note", "已保存；用户在 Tarnlex 里保留它之后，它才会进入新会话的提示"}};
}

}  // namespace tarnlex::mcp_host
