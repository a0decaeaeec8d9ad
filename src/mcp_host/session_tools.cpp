/*
 * Answers the tool calls with which agents list, look up, search, read and open stored sessions,
 * and follow a reference made by another instance. Handlers take their arguments from the call,
 * return a failure early when a required one is missing, and turn rows of the session store into
 * JSON. A lookup by id goes through one function that also applies the token's scope, while
 * listing and searching answer an out-of-scope token with no rows. Transcript text comes from
 * files under a Claude configuration folder: the application's own for local sessions, the
 * reference's for foreign ones. A foreign folder, session id and file must each pass a check
 * before the transcript is read.
 */
#include "mcp_host/session_tools.h"

#include <fmt/format.h>

#include "core/agent_tools.h"
#include "core/files.h"
#include "core/home_dir.h"
#include "core/json_utils.h"
#include "core/pretty_json.h"
#include "core/strict_base64.h"
#include "core/text.h"
#include "database/live_sessions.h"
#include "ipc/events.h"
#include "mcp_host/transcript_page.h"
#include "sessions/session_edits.h"
#include "sessions/session_ref.h"
#include "startup/app_state.h"
#include "transcripts/location.h"
#include "workspace/tool_paths.h"

namespace tarnlex::mcp_host {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Counted in bytes, not characters: 40 bytes hold 40 ASCII letters but only 13 whole Chinese
// characters of three bytes each.
constexpr std::size_t kWindowBytes = 40;
constexpr std::string_view kEllipsis = "…";
constexpr std::string_view kClaudeProvider = core::kClaudeCode;

// An absent value becomes JSON null, so the key stays in the answer.
template <class Text>
json text_or_null(const std::optional<Text>& text) { return text ? json(*text) : json(nullptr); }

// What the listing and the lookup both show of a session; each adds its own members.
template <class Text>
json session_summary(const database::SessionRecord<Text>& s) {
    return json{{"id", s.id},
                {"title", s.title},
                {"projectPath", text_or_null(s.project_path)},
                {"model", s.model},
                {"provider", s.provider_id},
                {"favorite", s.is_favorite},
                {"status", s.status}};
}

// Loads the whole live list and turns a store error into a tool failure, so callers can pass it on
// with TRY.
std::expected<std::vector<database::Session>, ToolFailure> live_sessions(database::Database& db) {
    auto sessions = database::list_live_sessions(db);
    if (!sessions) return std::unexpected(store_failure(sessions.error()));
    return std::move(*sessions);
}

std::string session_not_found(const std::string& id) { return fmt::format("会话 {} 不存在", id); }

// A UTF-8 continuation byte has the form 10xxxxxx, so masking with 0xC0 leaves 0x80. In "é" (C3
// A9) position 1 is A9, which gives 0x80 and is no boundary. Position 0 and anything from the end
// on count as boundaries, which ends the loops in hit_window and keeps text[at] in range.
bool is_char_boundary(std::string_view text, std::size_t at) {
    return at == 0 || at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

// The page of a Claude transcript found under a configuration folder; a missing file is an
// empty transcript.
std::expected<TranscriptPage, ToolFailure> page_in(const fs::path& config_dir, const std::string& project_path,
                                                   const std::string& cli_session_id, const TranscriptPageArgs& args) {
    // Two layers come back: the outer error means the search itself failed, an empty inner value
    // means no file was found. Only the first is a failure.
    auto file = transcripts::claude_sessions::find_session_jsonl(config_dir / "projects", project_path, cli_session_id);
    if (!file) return std::unexpected(split_error_kind(file.error()));
    if (!*file) return TranscriptPager(args).finish();
    auto page = transcript_page_of_file(**file, args);
    if (!page) return std::unexpected(split_error_kind(page.error()));
    return std::move(*page);
}

// The page of a session of this instance, from the application's Claude folder.
std::expected<TranscriptPage, ToolFailure> local_page(const database::Session& session, const TranscriptPageArgs& args) {
    // The caller must have made sure that project_path and claude_session_id are set, since both
    // are dereferenced below without a test.
    auto dir = workspace::claude_config_dir();
    if (!dir) return std::unexpected(split_error_kind(dir.error()));
    return page_in(*dir, *session.project_path, *session.claude_session_id, args);
}

// A reference's folder is read only when it is an agent's configuration folder in the home
// folder: ".claude", ".codex" or ".gemini", reached without "..".
bool admitted_config_dir(const std::string& cfg) {
    // An empty folder, which decode_reference leaves when the payload gives no "cfg", is refused
    // here.
    if (cfg.empty()) return false;
    auto home = core::home_dir();
    if (!home) return false;
    const fs::path dir(cfg);
    // Refused before the comparison with the home folder, because a path such as
    // /home/u/../x/.claude would match the leading parts and still lead elsewhere.
    for (const auto& part : dir)
        if (part == "..") return false;
    // Whole path components are compared, not characters. With the home /home/u, the folder
    // /home/u2/.claude fails at "u2", which a plain string prefix test would let through. Empty
    // components, as a trailing slash yields, are skipped on both sides.
    auto inner = dir.begin();
    for (const auto& part : *home) {
        if (part.empty()) continue;
        while (inner != dir.end() && inner->empty()) ++inner;
        if (inner == dir.end() || *inner != part) return false;
        ++inner;
    }
    // A trailing slash makes filename() empty, so the name is then taken from the parent:
    // /home/u/.claude/ and /home/u/.claude both give ".claude".
    const auto last = dir.filename().empty() ? dir.parent_path().filename() : dir.filename();
    return last == ".claude" || last == ".codex" || last == ".gemini";
}

// A CLI session id of a reference names one file: letters, digits, "-" and "_", at most 64.
bool is_reference_session_id(const std::string& id) {
    if (id.empty() || id.size() > 64) return false;
    // Dots and separators fail here, so an id like "../x" cannot change the folder. The cast is
    // needed because isalnum is undefined for negative char values.
    for (char c : id)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    return true;
}

// The decoded payload of a reference. The optional keys stay empty when the payload lacks them,
// and the caller decides which it needs; provider and t start with the values used when none is
// given.
struct SessionRefKeys {
    std::string cfg;
    std::optional<std::string> p, c, id;
    std::string provider = std::string(kClaudeProvider);
    std::string t = "(无标题)";
};

// Unpacks in steps, each with its own failure text: trim, prefix, URL-style base64, UTF-8, JSON.
// It checks only the form; whether the folder and id may be used is decided by
// resolve_session_ref_tool.
std::expected<SessionRefKeys, ToolFailure> decode_reference(const std::string& given) {
    const std::string ref = core::trim_unicode(given);
    if (!ref.starts_with(sessions::kSessionRefPrefix))
        return tool_failure(kind::kError, "ref 格式不对：应为 tarnlex-session://v1/ 开头的会话标识符");
    auto bytes = core::base64::decode_url(std::string_view(ref).substr(sessions::kSessionRefPrefix.size()));
    std::string text = bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    // Failed base64 and bytes that are not UTF-8 share one message. The test comes before parsing,
    // so the JSON parser sees only valid UTF-8.
    if (!bytes || !core::is_valid_utf8(text)) return tool_failure(kind::kError, "ref 载荷 base64 解码失败");
    json payload;
    try {
        payload = core::parse_json_or_throw(text);
    } catch (const json::parse_error& e) {
        return tool_failure(kind::kError, fmt::format("ref 载荷不是合法 JSON: {}", e.what()));
    }
    SessionRefKeys keys;
    auto text_of = [&](const char* key) { return text_arg(payload, key); };
    keys.cfg = text_of("cfg").value_or("");
    keys.p = text_of("p");
    keys.c = text_of("c");
    keys.id = text_of("id");
    if (auto provider = text_of("provider")) keys.provider = *provider;
    if (auto title = text_of("t")) keys.t = *title;
    return keys;
}

}  // namespace

// The scope is consulted only after the id has matched, so an unknown id gives "notfound" under
// any scope. A null scope skips that test.
std::expected<database::Session, ToolFailure> find_live_session(database::Database& db, const std::string& id,
                                                                const std::string& not_found, const TokenScope* scope) {
    auto sessions = TRY(live_sessions(db));
    for (auto& session : sessions) {
        if (session.id != id) continue;
        if (scope && !scope_admits_local(*scope)) return tool_failure(kind::kDenied, std::string(kSessionOutOfScope));
        // The list is local to this call and is dropped on return, so the row can be moved out
        // instead of copied.
        return std::move(session);
    }
    return tool_failure(kind::kNotFound, not_found);
}

// The needle must already be lower-cased, as only the text is folded here. For 200 ASCII bytes
// with a 3-byte needle at 100, s is 60 and e is 143, giving 83 bytes with "…" on both sides. With
// the hit at 10, s is 0 and no leading "…" is added.
std::optional<std::string> hit_window(std::string_view text, std::string_view lower_needle) {
    const std::string lower = core::unicode_lower(text);
    const auto p = lower.find(lower_needle);
    if (p == std::string::npos) return std::nullopt;
    // The position in the lower-cased copy stands for the same byte of the original.
    std::size_t s = p >= kWindowBytes ? p - kWindowBytes : 0;
    std::size_t e = std::min(p + lower_needle.size() + kWindowBytes, text.size());
    // substr throws when its start lies past the end, so the start is held to the size of the
    // original like the end above.
    s = std::min(s, text.size());
    while (!is_char_boundary(text, s)) --s;
    while (!is_char_boundary(text, e)) ++e;
    std::string window;
    if (s > 0) window += kEllipsis;
    window += text.substr(s, e - s);
    if (e < text.size()) window += kEllipsis;
    return window;
}

ToolText list_sessions_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope) {
    const auto project = text_arg(call.args, "project_path");
    const auto model = text_arg(call.args, "model");
    const auto favorited = flag_arg(call.args, "favorited");
    const auto limit = limit_arg(call.args, 20, 200);
    // Written from the rows viewed in place, one level in: the note before them depends on them.
    core::PrettyJson sessions(1);
    sessions.open_array();
    std::uint32_t listed = 0;
    bool you_listed = false;
    // Without local scope the walk is skipped and the answer is a successful empty list, not a
    // denial as in get_session_tool.
    if (scope_admits_local(scope)) {
        auto walked = database::each_live_session_head(*state.db, [&](const database::SessionHeadView& s) {
            // Returning false ends the walk, returning true goes on to the next row. Rows dropped
            // by a filter return true before the count rises, so they don't use up the limit.
            if (listed >= limit) return false;
            // A session without a project path differs from whatever path was asked for, so this
            // filter drops it.
            if (project && s.project_path != *project) return true;
            if (model && s.model != *model) return true;
            if (favorited && s.is_favorite != *favorited) return true;
            const bool is_you = call.caller_session_id && *call.caller_session_id == s.id;
            you_listed = you_listed || is_you;
            ++listed;
            sessions.open_object()
                .key("favorite").flag(s.is_favorite)
                .key("id").text(s.id)
                .key("isYou").flag(is_you)
                .key("model").text(s.model)
                .key("projectPath").text_or_null(s.project_path)
                .key("provider").text(s.provider_id)
                .key("status").text(s.status)
                .key("title").text(s.title)
                .close_object();
            return true;
        });
        if (!walked) return std::unexpected(store_failure(walked.error()));
    }
    sessions.close_array();
    std::string_view note;
    // Three cases: the call carried no session id, it did but that row wasn't listed, or the row
    // is in the list. The choice needs you_listed, which is final only after the walk.
    if (!call.caller_session_id) note = "isYou 全是 false：本次调用没带上发起会话身份（多半是 CLI 不由 Tarnlex 启动）。";
    else if (!you_listed) note = "你自己那条不在上面的列表里（被过滤条件或 limit 挡掉了）—— 用 yourSessionId 字段。";
    else note = "isYou=true 的那条就是你自己。要唤醒自己时用它，不必再按标题猜。";
    core::PrettyJson out;
    out.open_object()
        .key("note").text(note)
        .key("sessions").written(sessions.take())
        .key("yourSessionId").text_or_null(call.caller_session_id)
        .close_object();
    return out.take();
}

ToolOutcome get_session_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope) {
    auto id = text_arg(call.args, "id");
    if (!id) return std::unexpected(missing_arg("id"));
    auto s = TRY(find_live_session(*state.db, *id, session_not_found(*id), &scope));
    auto out = session_summary(s);
    out["lastMessage"] = text_or_null(s.last_message);
    out["color"] = text_or_null(s.color);
    out["hasMemory"] = s.has_memory;
    out["effort"] = text_or_null(s.effort);
    return out;
}

ToolOutcome search_sessions_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope) {
    auto query = text_arg(call.args, "query");
    if (!query) return std::unexpected(missing_arg("query"));
    const std::string trimmed = core::trim_unicode(*query);
    // An empty needle would be found in every text, so a blank query returns no sessions before
    // the store is read.
    if (trimmed.empty()) return json{{"sessions", json::array()}};
    const auto limit = limit_arg(call.args, 20, 100);
    const std::string needle = core::unicode_lower(trimmed);
    auto sessions = TRY(live_sessions(*state.db));
    json hits = json::array();
    const auto has = [&](const std::optional<std::string>& text) {
        return text && core::unicode_lower(*text).find(needle) != std::string::npos;
    };
    for (const auto& s : sessions) {
        // hits.size() counts matches, not rows looked at. A scope without local breaks on the
        // first row and leaves the list empty.
        if (hits.size() >= limit || !scope_admits_local(scope)) break;
        if (!has(s.title) && !has(s.project_path) && !has(s.last_message)) continue;
        // The title is tried first, then the last message. A session that matched only by its
        // project path gets a null snippet.
        auto snippet = hit_window(s.title, needle);
        if (!snippet && s.last_message) snippet = hit_window(*s.last_message, needle);
        hits.push_back({{"id", s.id},
                        {"title", s.title},
                        {"projectPath", text_or_null(s.project_path)},
                        {"model", s.model},
                        {"snippet", text_or_null(snippet)}});
    }
    return json{{"sessions", std::move(hits)}, {"query", trimmed}};
}

ToolText recent_projects_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope) {
    const auto limit = limit_arg(call.args, 10, 100);
    core::PrettyJson out;
    out.open_object().key("projects").open_array();
    // The count runs across all workspaces of the scope, so the limit holds for the whole answer
    // and an early workspace can use it up. The break below leaves only the inner loop.
    std::uint32_t listed = 0;
    for (const auto& workspace : scope_workspaces(scope)) {
        auto projects = core::as_message(sessions::list_recent_projects(*state.db, workspace));
        if (!projects) return std::unexpected(ToolFailure{kind::kError, projects.error()});
        for (const auto& p : *projects) {
            if (listed >= limit) break;
            ++listed;
            out.open_object().key("lastUsed").text(p.last_used).key("path").text(p.path).key("useCount").number(p.use_count).close_object();
        }
    }
    out.close_array().close_object();
    return out.take();
}

ToolOutcome open_session_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope) {
    auto id = text_arg(call.args, "id");
    if (!id) return std::unexpected(missing_arg("id"));
    auto s = TRY(find_live_session(*state.db, *id, session_not_found(*id), &scope));
    bool opened = false;
    std::string note = "主应用 UI 未就绪，无法打开（此能力仅在 Tarnlex App 运行时可用）。";
    // Without a subscriber nothing is emitted and the call still succeeds, with opened false and a
    // note saying why.
    if (ipc::has_subscribers()) {
        try {
            ipc::emit("workspace:open-session-in-main", json{{"sessionId", s.id}});
        } catch (const std::exception& e) {
            return tool_failure(kind::kError, fmt::format("emit 失败: {}", e.what()));
        }
        // True means the event was emitted without an exception; the window's own result isn't
        // awaited.
        opened = true;
        note = "已请求 Tarnlex 主窗口打开该会话（已有 tab 则切换，否则新建 tab 并启动 CLI）。";
    }
    return json{{"opened", opened}, {"id", s.id}, {"title", s.title}, {"note", note}};
}

ToolOutcome read_session_transcript_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope) {
    auto id = text_arg(call.args, "id");
    if (!id) return std::unexpected(missing_arg("id"));
    const auto args = transcript_page_args(call.args);
    auto s = TRY(find_live_session(*state.db, *id, session_not_found(*id), &scope));
    // Covers the precondition of local_page: with either value missing there is no file to look
    // for, so an empty transcript with a note is returned.
    if (!s.project_path || !s.claude_session_id)
        return json{{"sessionId", s.id},
                    {"title", s.title},
                    {"totalMessages", 0},
                    {"messages", json::array()},
                    {"note", "该会话没有 CLI 正文记录（未启动过 / provider 非 claude-code / 历史未落盘）。"}};
    auto page = TRY(local_page(s, args));
    json answer = {{"sessionId", s.id},
                   {"title", s.title},
                   {"note", "正文按对话条截断（每条≤maxChars，tool_use/result 已折叠）。翻页用 page=N；找特定内容用 grep=关键词。读正文较费 "
                            "token —— 先用 list_memories / search_sessions 定位后再针对性读。"}};
    put_page(answer, page, args);
    return answer;
}

ToolOutcome resolve_session_ref_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope) {
    auto given = text_arg(call.args, "ref");
    if (!given) return std::unexpected(missing_arg("ref"));
    auto ref = TRY(decode_reference(*given));
    if (!scope_admits_local(scope)) return tool_failure(kind::kDenied, std::string(kSessionOutOfScope));
    const auto args = transcript_page_args(call.args);
    auto sessions = TRY(live_sessions(*state.db));
    // Points into sessions, which must stay alive and unchanged for as long as match is used.
    const database::Session* match = nullptr;
    for (const auto& s : sessions) {
        // Either id is enough, and the first matching row wins. A key missing from the reference
        // is left out of the test, so a reference with neither matches nothing.
        if ((ref.c && s.claude_session_id == *ref.c) || (ref.id && s.id == *ref.id)) {
            match = &s;
            break;
        }
    }
    // Tested before any transcript is touched: for other providers the answer says only whether
    // the session exists here, taking the title from the store or else from the reference.
    if (ref.provider != kClaudeProvider) {
        return json{{"origin", match ? "local" : "remote-instance"},
                    {"found", match != nullptr},
                    {"id", match ? json(match->id) : json(nullptr)},
                    {"title", match ? match->title : ref.t},
                    {"totalMessages", 0},
                    {"messages", json::array()},
                    {"note", fmt::format("暂只支持读取 claude-code 会话的正文（该引用 provider={}）。{}", ref.provider,
                                         match ? "该会话在本实例已存在，可用 open_session(id) 在应用内拉起查看。"
                                               : "本实例没有这条会话。")}};
    }
    // A local match is read from the application's own folder; the folder named in the reference
    // plays no part.
    if (match) {
        if (!match->project_path || !match->claude_session_id)
            return json{{"origin", "local"},
                        {"found", true},
                        {"id", match->id},
                        {"title", match->title},
                        {"totalMessages", 0},
                        {"messages", json::array()},
                        {"note", "本实例已有该会话，但没有 CLI 正文记录（未启动过 / 非 claude-code）。可用 open_session 拉起。"}};
        auto page = TRY(local_page(*match, args));
        json answer = {{"origin", "local"},
                       {"found", true},
                       {"id", match->id},
                       {"title", match->title},
                       {"projectPath", *match->project_path},
                       {"claudeSessionId", *match->claude_session_id},
                       {"note", "该会话在本实例已存在：可直接 open_session(id) 在本应用拉起继续。正文已分页，翻页用 page=N、找内容用 grep。"}};
        put_page(answer, page, args);
        return answer;
    }
    // From here on the values come from the reference alone, so both must be present before they
    // are dereferenced.
    if (!ref.c || !ref.p) return tool_failure(kind::kError, "引用缺少 项目路径 / 会话 id，无法读取正文");
    // Built once because two refusals use it: a folder that isn't admitted, and a found file that
    // lies outside the folder.
    const auto refused = fmt::format("引用中的配置目录不在允许范围内，已拒绝读取: {}", ref.cfg);
    if (!admitted_config_dir(ref.cfg)) return tool_failure(kind::kDenied, refused);
    // The CLI session id becomes a file name: only the characters such ids are made of.
    if (!is_reference_session_id(*ref.c))
        return tool_failure(kind::kDenied, fmt::format("引用中的会话 id 不合法，已拒绝读取: {}", *ref.c));
    const fs::path cfg(ref.cfg);
    auto file = transcripts::claude_sessions::find_session_jsonl(cfg / "projects", *ref.p, *ref.c);
    if (!file) return std::unexpected(split_error_kind(file.error()));
    // Stands as the answer when no file is found: an empty page instead of a failure.
    TranscriptPage page = TranscriptPager(args).finish();
    if (*file) {
        // A link inside the folder must not lead out of it.
        if (!core::lies_under(**file, cfg)) return tool_failure(kind::kDenied, refused);
        auto read = transcript_page_of_file(**file, args);
        if (!read) return std::unexpected(split_error_kind(read.error()));
        page = std::move(*read);
    }
    // "found" speaks of this instance's store, so it is false even when messages were read from
    // the other folder.
    json answer = {{"origin", "remote-instance"},
                   {"found", false},
                   {"id", text_or_null(ref.id)},
                   {"title", ref.t},
                   {"projectPath", *ref.p},
                   {"claudeSessionId", *ref.c},
                   {"note", "跨实例引用：已直读源实例（dev/prod 中的另一个）的 CLI 正文 —— 本实例 DB 无此会话，故 open_session 不可用。要在本实例接着聊，把读到的历史作为上下文在新会话里继续。"}};
    put_page(answer, page, args);
    return answer;
}

}  // namespace tarnlex::mcp_host
