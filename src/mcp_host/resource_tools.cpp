#include "mcp_host/resource_tools.h"

#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/strict_base64.h"
#include "core/text.h"
#include "database/dashboard.h"
#include "database/live_sessions.h"
#include "database/snippets.h"
#include "mcp_host/session_tools.h"
#include "sessions/session_edits.h"
#include "startup/app_state.h"

namespace tarnlex::mcp_host {

namespace {

using nlohmann::json;

constexpr std::string_view kScheme = "tarnlex://";
constexpr std::string_view kMarkdown = "text/markdown";
// render_project spells the number 10 out in its text, so a change here needs the same change
// there.
constexpr std::size_t kProjectSessions = 10;
constexpr std::size_t kListedProjects = 30;
constexpr std::size_t kListedSessions = 50;
constexpr std::size_t kListedSnippets = 50;

// Project paths hold slashes and backslashes, which would clash with the separators of a URI, so
// they travel in the URL alphabet of base64. render_project undoes this with decode_url; the two
// must stay a pair.
std::string base64url_of(std::string_view text) {
    return core::base64::encode_url(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// One statistics query feeds the whole page. A failed query ends the call with a ToolFailure
// before any text is built, so a half-filled dashboard is not returned.
std::expected<std::string, ToolFailure> render_dashboard(database::Database& db) {
    auto stats = database::get_dashboard_stats(db.read());
    if (!stats) return std::unexpected(store_failure(stats.error()));
    std::string md = "# Tarnlex Dashboard\n\n";
    md += fmt::format("- 今日会话：**{}**\n", stats->today_sessions);
    md += fmt::format("- 本周会话：{}\n", stats->week_sessions);
    md += fmt::format("- 本月会话：{}\n", stats->month_sessions);
    md += fmt::format("- 总会话：{}\n", stats->total_sessions);
    md += fmt::format("- 活跃会话：{}\n", stats->active_sessions);
    md += fmt::format("- 连续使用天数：**{}**\n", stats->streak_days);
    md += fmt::format("- 总 snippets：{}\n", stats->total_snippets);
    // The title is optional; without one the line is left out instead of showing an empty name.
    if (stats->top_snippet_title) md += fmt::format("- 最常用 snippet：`{}`\n", *stats->top_snippet_title);
    if (!stats->top_projects.empty()) {
        md += "\n## Top 项目\n\n";
        for (const auto& p : stats->top_projects) md += fmt::format("- `{}` · 用 {} 次 · 最近 {}\n", p.path, p.use_count, p.last_used);
    }
    md += "\n（费用 / token 详情见 `token_stats` 工具）\n";
    return md;
}

// TRY returns from this function with the failure of find_live_session, so everything below it
// works on a session that was found. The text passed along is the message for an id that is not
// there.
std::expected<std::string, ToolFailure> render_session(database::Database& db, const std::string& id) {
    auto s = TRY(find_live_session(db, id, fmt::format("session {} 不存在", id)));
    std::string md = fmt::format("# {}\n\n", s.title);
    md += fmt::format("- **ID**: `{}`\n", s.id);
    if (s.project_path) md += fmt::format("- **项目路径**: `{}`\n", *s.project_path);
    md += fmt::format("- **模型**: `{}`\n", s.model);
    md += fmt::format("- **Provider**: `{}`\n", s.provider_id);
    md += fmt::format("- **状态**: {}\n", s.status);
    // The optional fields around this line are dropped when unset, while the favourite line is
    // printed either way, with a dash for no.
    md += fmt::format("- **收藏**: {}\n", s.is_favorite ? "★" : "—");
    if (s.effort) md += fmt::format("- **Effort**: {}\n", *s.effort);
    if (s.color) md += fmt::format("- **色标**: {}\n", *s.color);
    if (s.last_message) md += fmt::format("\n## 最近消息\n\n```\n{}\n```\n", *s.last_message);
    return md;
}

// Loads the snippet list and searches it by exact id, so the cost grows with the number of
// snippets. A failed query and an unknown id stay distinct: the first is a store failure, the
// second kNotFound.
std::expected<std::string, ToolFailure> render_snippet(database::Database& db, const std::string& id) {
    auto snippets = database::list_snippets(db);
    if (!snippets) return std::unexpected(store_failure(snippets.error()));
    auto it = std::find_if(snippets->begin(), snippets->end(), [&](const auto& s) { return s.id == id; });
    if (it == snippets->end()) return tool_failure(kind::kNotFound, fmt::format("snippet {} 不存在", id));
    std::string md = fmt::format("# {}\n\n", it->title);
    md += fmt::format("- **ID**: `{}`\n", it->id);
    md += fmt::format("- **分类**: {}\n", it->category);
    md += fmt::format("- **使用次数**: {}\n", it->use_count);
    md += fmt::format("- **模板**: {}\n", it->is_template ? "是" : "否");
    if (!it->variables.empty()) md += fmt::format("- **变量**: {}\n", fmt::join(it->variables, ", "));
    md += fmt::format("\n## 内容\n\n```\n{}\n```\n", it->content);
    return md;
}

// The argument is the base64url form of a project path, as list_resources_tool writes it. Three
// things must hold before a page is made: the text decodes, the bytes are UTF-8, and the path is
// among the recent projects.
std::expected<std::string, ToolFailure> render_project(database::Database& db, const std::string& argument) {
    auto bytes = core::base64::decode_url(argument);
    std::string path = bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    // Decoding can yield arbitrary bytes, and the path is later put into messages and JSON text,
    // so it must be UTF-8 first. The message quotes the argument as it was sent, not the decoded
    // bytes.
    if (!bytes || !core::is_valid_utf8(path))
        return tool_failure(kind::kNotFound, fmt::format("project URI 的 base64 path 解码失败: {}", argument));
    auto projects = local_recent_projects(db);
    if (!projects) return std::unexpected(ToolFailure{kind::kError, projects.error()});
    // The comparison is exact, with no folding of case or slashes. A directory outside the recent
    // projects gives kNotFound even if sessions exist for it.
    auto project = std::find_if(projects->begin(), projects->end(), [&](const auto& p) { return p.path == path; });
    if (project == projects->end()) return tool_failure(kind::kNotFound, fmt::format("project {} 不在 recent_projects", path));
    auto sessions = database::list_live_sessions(db);
    if (!sessions) return std::unexpected(store_failure(sessions.error()));
    // Pointers into the vector held by `sessions`, which spares copying whole sessions. They hold
    // only while that vector is alive and unchanged, so it must not be sorted or extended below.
    std::vector<const database::Session*> taken;
    // Takes the first matches in the order list_live_sessions returns them and stops adding at
    // kProjectSessions. A session without a project path compares unequal to every path and is
    // skipped.
    for (const auto& s : *sessions)
        if (taken.size() < kProjectSessions && s.project_path == path) taken.push_back(&s);
    std::string md = fmt::format("# Project: {}\n\n", path);
    md += fmt::format("- **最近使用**: {}\n", project->last_used);
    md += fmt::format("- **使用次数**: {}\n", project->use_count);
    md += fmt::format("- **关联会话**: {} 条（最近 10 条见下）\n", taken.size());
    if (!taken.empty()) {
        md += "\n## 最近会话\n\n";
        for (const auto* s : taken) md += fmt::format("- {}`{}` · {} · `{}`\n", s->is_favorite ? "★ " : "", s->id, s->title, s->model);
    }
    return md;
}

// "shop/web" of "D:\code\shop\web": the last two pieces of the path.
std::string short_project_name(const std::string& path) {
    const std::string slashed = core::replace_all(path, "\\", "/");
    // With "D:/code/shop/web" the last slash is at 12 and the one before it at 7, so the result
    // starts at 8: "shop/web". A path with fewer than two slashes, such as "shop/web" itself,
    // comes back whole.
    const auto last = slashed.rfind('/');
    if (last == std::string::npos) return slashed;
    // For "/web" the last slash is at 0, and `last - 1` would wrap round to npos and search the
    // whole string again. The test avoids that, and the result stays "/web".
    const auto before = last == 0 ? std::string::npos : slashed.rfind('/', last - 1);
    return before == std::string::npos ? slashed : slashed.substr(before + 1);
}

// One catalogue entry. The MIME type is fixed here because each render function produces Markdown,
// the same type read_resource_tool reports.
json resource(std::string uri, std::string name, std::string description) {
    return {{"uri", std::move(uri)}, {"name", std::move(name)}, {"description", std::move(description)}, {"mimeType", kMarkdown}};
}

}  // namespace

// Parsing comes first, then the scope check, then the database. An unusable URI is therefore
// answered the same way whatever the token's scope is.
ToolOutcome read_resource_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope) {
    auto uri = text_arg(call.args, "uri");
    if (!uri) return std::unexpected(missing_arg("uri"));
    const auto malformed = [&] { return tool_failure(kind::kNotFound, fmt::format("无法解析 URI: {}", *uri)); };
    if (!uri->starts_with(kScheme)) return malformed();
    const std::string rest = uri->substr(kScheme.size());
    // Only the first slash splits, so "session/a/b" gives the kind "session" and the argument
    // "a/b". Without a slash the whole rest is the kind and the argument stays empty, which is how
    // "dashboard" arrives.
    std::string kind_name = rest, argument;
    if (auto slash = rest.find('/'); slash != std::string::npos) {
        kind_name = rest.substr(0, slash);
        argument = rest.substr(slash + 1);
        if (kind_name.empty() || argument.empty()) return malformed();
    }
    std::expected<std::string, ToolFailure> text;
    if (kind_name == "dashboard" || kind_name == "snippet") {
        // This check runs before the render call, so a denied token causes no read of the store.
        if (auto denied = deny_scoped_local_read(scope)) return std::unexpected(*denied);
        text = kind_name == "dashboard" ? render_dashboard(*state.db) : render_snippet(*state.db, argument);
    } else if (kind_name == "session" || kind_name == "project") {
        // Both show this machine's sessions.
        if (!scope_admits_local(scope)) return tool_failure(kind::kDenied, std::string(kSessionOutOfScope));
        text = kind_name == "session" ? render_session(*state.db, argument) : render_project(*state.db, argument);
    } else {
        // The message lists the accepted kinds, so a new kind needs a branch above and its name
        // here.
        return tool_failure(kind::kNotFound, fmt::format("未知 URI kind: {}（仅支持 session/snippet/project/dashboard）", kind_name));
    }
    if (!text) return std::unexpected(text.error());
    return json{{"uri", *uri}, {"mimeType", kMarkdown}, {"text", std::move(*text)}};
}

ToolOutcome list_resources_tool(const startup::AppState& state, const RpcReq&, const TokenScope& scope) {
    // Starts as an explicit array so that an empty catalogue is sent as [] and not as null.
    json list = json::array();
    // Every resource is this machine's: a token scoped elsewhere is listed none.
    if (!scope_admits_local(scope)) return json{{"resources", std::move(list)}};
    list.push_back(resource("tarnlex://dashboard", "Dashboard 总览", "当前账号 / 今日费用 / 本周/月统计 / 连续使用天数"));
    // A group whose query fails is left out; the list itself never fails.
    if (auto projects = local_recent_projects(*state.db)) {
        // Caps the group while keeping the order local_recent_projects gives. The same shape is
        // used for sessions and snippets below, each with its own cap.
        for (std::size_t i = 0; i < std::min(projects->size(), kListedProjects); ++i) {
            const auto& p = (*projects)[i];
            list.push_back(resource(fmt::format("tarnlex://project/{}", base64url_of(p.path)),
                                    fmt::format("project: {}", short_project_name(p.path)),
                                    fmt::format("最近使用 {} · 使用次数 {}", p.last_used, p.use_count)));
        }
    }
    if (auto sessions = database::list_live_sessions(*state.db)) {
        for (std::size_t i = 0; i < std::min(sessions->size(), kListedSessions); ++i) {
            const auto& s = (*sessions)[i];
            list.push_back(resource(fmt::format("tarnlex://session/{}", s.id), fmt::format("session: {}", s.title),
                                    fmt::format("{} · {}", s.project_path.value_or("(无项目)"), s.model)));
        }
    }
    if (auto snippets = database::list_snippets(*state.db)) {
        // Sorting before the cap makes the fifty kept the most used ones. The stable sort leaves
        // ties in store order: use counts 3, 7, 3 become 7, 3, 3 with the first 3 still ahead of
        // the second.
        std::stable_sort(snippets->begin(), snippets->end(), [](const auto& a, const auto& b) { return a.use_count > b.use_count; });
        for (std::size_t i = 0; i < std::min(snippets->size(), kListedSnippets); ++i) {
            const auto& s = (*snippets)[i];
            list.push_back(resource(fmt::format("tarnlex://snippet/{}", s.id), fmt::format("snippet: {}", s.title),
                                    fmt::format("category={} · 使用次数 {}", s.category, s.use_count)));
        }
    }
    return json{{"resources", std::move(list)}};
}

}  // namespace tarnlex::mcp_host
