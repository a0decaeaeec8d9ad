/*
 * Lets one agent session start, message, control, inspect and wait for others. The tools check the
 * token and their arguments, then consult two sources: database rows say whether a session exists,
 * and the page's last runtime picture says whether its tab is open and what it is doing. Apart
 * from the status tool they act by emitting an event that the page carries out, so started,
 * queued, sent or watching means emitted, not done. A page that is not ready gives a successful
 * result with that flag false and a note. Parent links recorded at a start are what the status
 * tool later reports as the tree of sessions.
 */
#include "mcp_host/agent_tools.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>

#include "core/agent_tools.h"
#include "core/text.h"
#include "core/uuid.h"
#include "database/live_sessions.h"
#include "mcp_host/agent_texts.h"
#include "mcp_host/bypass_confirm.h"
#include "mcp_host/limits.h"
#include "mcp_host/page_events.h"
#include "mcp_host/runtime_snapshot.h"
#include "providers/sqlite_tool_store.h"
#include "sessions/active_session.h"
#include "startup/app_state.h"

namespace tarnlex::mcp_host {

namespace {

using nlohmann::json;
namespace texts = agent_texts;
using Sessions = std::vector<database::Session>;

// The last resort, after provider_id, the caller's session and the active session have given
// nothing.
constexpr std::string_view kFallbackProvider = core::kClaudeCode;
// Compared exactly and listed in this order in the error texts.
constexpr std::array<std::string_view, 4> kActions = {"continue", "key", "interrupt", "restart"};
// Entries must be lower case, because the given key is lowered before the comparison.
constexpr std::array<std::string_view, 10> kKeys = {"enter", "esc", "up", "down", "right", "left", "y", "n", "tab", "space"};

// A text argument trimmed; blank counts as absent.
std::optional<std::string> trimmed_arg(const json& args, std::string_view key) {
    auto text = text_arg(args, key);
    if (!text) return std::nullopt;
    auto trimmed = core::trim_unicode(*text);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// Covers the general kind. Sessions and directories that are not found carry kNotFound, and a
// prompt or model refused for the command line carries kDenied.
ToolFailure error(std::string message) { return {kind::kError, std::move(message)}; }

// Reads the rows anew on each call and turns a database failure into a tool error with its display
// text.
std::expected<Sessions, ToolFailure> live_sessions(const startup::AppState& state) {
    auto rows = database::list_live_sessions(*state.db);
    if (!rows) return std::unexpected(error(rows.error().display()));
    return std::move(*rows);
}

// The pointer leads into rows, so the caller must keep that vector alive and unchanged while using
// it.
const database::Session* find(const Sessions& rows, const std::string& id) {
    for (const auto& row : rows)
        if (row.id == id) return &row;
    return nullptr;
}

// No id, a failed read, an unknown session and a blank provider all give nullopt, so the start
// goes on to its next choice instead of failing.
std::optional<std::string> provider_of_session(const startup::AppState& state, const std::optional<std::string>& id) {
    if (!id) return std::nullopt;
    auto rows = database::list_live_sessions(*state.db);
    if (!rows) return std::nullopt;
    const auto* row = find(*rows, *id);
    if (!row || core::trim_unicode(row->provider_id).empty()) return std::nullopt;
    return row->provider_id;
}

// The provider must be a tool detection knows, and installed; an empty table checks nothing.
std::optional<ToolFailure> check_installed(const startup::AppState& state, const std::string& provider) {
    auto rows = providers::SqliteToolStore(state.db).list_cli_tools();
    // A failed read lets the provider pass just as an empty table does.
    if (!rows || rows->empty()) return std::nullopt;
    std::vector<std::string> installed;
    bool known = false, present = false;
    for (const auto& row : *rows) {
        // A row without a version, or with a blank one, is a tool that is known but not installed.
        const bool is_installed = row.version && !core::trim_unicode(*row.version).empty();
        if (is_installed) installed.push_back(row.id);
        // Should an id have several rows, one installed row is enough.
        if (row.id == provider) known = true, present = present || is_installed;
    }
    const std::string list = fmt::format("{}", fmt::join(installed, " / "));
    // Tested before present, because an unknown provider is not present either and would get the
    // wrong advice.
    if (!known) return error(fmt::format(texts::kUnknownProvider, provider, list));
    if (!present)
        return error(fmt::format(texts::kProviderNotInstalled, provider,
                                 installed.empty() ? std::string("（一个都没检测到，去设置页点一次工具检测）") : list));
    return std::nullopt;
}

// The shape of the agent tools' subcommand names (`update`, `mcp`, `logout`, `setup-token`): one
// word of ASCII letters, digits and dashes, which a CLI takes as its command, not as a prompt.
bool reads_as_subcommand(std::string_view prompt) {
    // Underscore and colon count as well. "update" and "setup-token" match, "update docs" does not
    // because of its space, and a Chinese character makes the test fail too. Empty text would
    // match, but the caller passes a trimmed prompt that is not empty.
    return std::all_of(prompt.begin(), prompt.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == ':';
    });
}

std::string cut_title(std::string_view text) { return std::string(core::utf8_prefix(text, limits::kAgentTitleChars)); }

// Takes the prompt's first line, or else the last part of the project path, with a fixed title
// when either turns out blank.
std::string agent_title(const std::optional<std::string>& prompt, const std::string& project_path) {
    if (prompt) {
        std::string_view first = *prompt;
        // Without a newline find gives npos and the whole prompt is taken. "Fix login\r\nThen
        // test" gives "Fix login\r", and the next line drops the carriage return.
        first = first.substr(0, first.find('\n'));
        if (first.ends_with('\r')) first.remove_suffix(1);
        auto title = cut_title(core::trim_unicode(first));
        return title.empty() ? "自主会话" : title;
    }
    // filename() of "/work/app/" would be empty; with the slash gone it is "app". A bare root
    // still has no filename and gets the fixed title.
    const std::string_view path = core::trim_trailing_slashes(project_path, core::SlashRoot::Keep);
    auto title = cut_title(core::trim_unicode(std::filesystem::path(path).filename().string()));
    return title.empty() ? std::string("新会话") : title;
}

// A send or control needs a session with a row; its tab is checked by the caller.
std::expected<database::Session, ToolFailure> session_row(const startup::AppState& state, const std::string& id,
                                                          std::string_view not_found) {
    auto rows = TRY(live_sessions(state));
    const auto* row = find(rows, id);
    // The text comes in as a parameter, so its slots can be checked only at run time.
    if (!row) return std::unexpected(ToolFailure{kind::kNotFound, fmt::format(fmt::runtime(not_found), id)});
    // Copied out, because rows ends with this function.
    return *row;
}

// Gives nullopt on success, so callers test for the failure and return it.
std::optional<ToolFailure> emitted(std::string_view event, json payload) {
    if (auto failed = emit_to_page(event, std::move(payload))) return error(fmt::format("emit 失败: {}", *failed));
    return std::nullopt;
}

// The order of the tests decides. No picture is "unknown", which differs from a session the
// picture lacks or shows as not alive: that is "dead" whatever else is recorded. Responding
// outranks a stop reason, so one left from an earlier round does not hide new work. "finished"
// becomes "idle", and any other reason passes through word for word, so a new one needs its line
// in kStateLegend.
std::string state_of(const std::optional<UiRuntimeSnapshot>& picture, const std::string& id) {
    if (!picture) return "unknown";
    auto it = picture->sessions.find(id);
    if (it == picture->sessions.end() || !it->second.alive) return "dead";
    if (it->second.responding) return "running";
    if (it->second.stop_reason && *it->second.stop_reason != "finished") return *it->second.stop_reason;
    return "idle";
}

json status_row(const database::Session& s, const std::optional<UiRuntimeSnapshot>& picture,
                const std::map<std::string, std::string>& parents, const std::optional<std::string>& caller) {
    // Stays null both without a picture and for a session the picture does not list. It points
    // into picture, which outlives this call.
    const SessionRuntime* entry = nullptr;
    if (picture)
        if (auto it = picture->sessions.find(s.id); it != picture->sessions.end()) entry = &it->second;
    json children = json::array();
    // The links are stored from child to parent, so finding the children takes a pass over all of
    // them.
    for (const auto& [child, parent] : parents)
        if (parent == s.id) children.push_back(child);  // the map keeps them in byte order
    auto parent = parents.find(s.id);
    // queued is 0 and paused is false for a session without an entry too, so they mean something
    // only together with state. Fields that cannot be known are null.
    json row = {{"sessionId", s.id},
                {"title", s.title},
                {"isYou", caller && *caller == s.id},
                {"parentSessionId", parent == parents.end() ? json(nullptr) : json(parent->second)},
                {"childSessionIds", children.empty() ? json(nullptr) : children},
                {"provider", s.provider_id},
                {"model", s.model},
                {"projectPath", s.project_path ? json(*s.project_path) : json(nullptr)},
                {"state", state_of(picture, s.id)},
                {"queued", entry ? entry->queued : 0},
                {"paused", entry && entry->paused},
                {"stopDetail", entry && entry->stop_detail ? json(*entry->stop_detail) : json(nullptr)},
                {"idleSec", entry && entry->idle_sec ? json(*entry->idle_sec) : json(nullptr)},
                {"contextPercent", nullptr},
                {"updatedAt", s.updated_at}};
    // Keeps one decimal: 63.27 becomes 632.7, rounds to 633 and gives 63.3. Without a measurement
    // the null set above stays.
    if (entry && entry->context_percent) row["contextPercent"] = std::round(*entry->context_percent * 10.0) / 10.0;
    return row;
}

}  // namespace

// Keeps "closed" apart from "not known yet". The tools here act on not_open alone, so a page that
// has not reported yet does not block a send, a control or a watch.
TabOpen session_tab_open(const std::string& session_id) {
    auto found = ui_runtime_store().lookup(session_id);
    if (found.state == PictureOf::no_picture_yet) return TabOpen::no_picture_yet;
    return found.state == PictureOf::present && found.runtime.alive ? TabOpen::open : TabOpen::not_open;
}

// Finds sessions that have already stopped, for which a watcher waiting for the change from
// running to stopped would wait in vain. Without a picture the list is empty, since nothing can be
// said of any session.
std::vector<std::string> already_idle_ids(const std::vector<std::string>& ids) {
    std::vector<std::string> idle;
    auto picture = ui_runtime_store().copy();
    if (!picture) return idle;
    for (const auto& id : ids) {
        auto it = picture->first.sessions.find(id);
        if (it == picture->first.sessions.end()) continue;
        const auto& r = it->second;
        // ever_completed leaves out a session that is quiet because it has not finished a round
        // yet; its first stop is still to come. A queued message also rules a session out, as more
        // work is waiting.
        if (r.alive && !r.responding && r.queued == 0 && r.ever_completed) idle.push_back(id);
    }
    return idle;
}

// Gives false only for a new child when the table is full. A known child is updated even then,
// because that does not make the table grow.
bool SessionParents::record(const std::string& child, const std::string& parent) {
    std::lock_guard lock(mutex_);
    if (auto it = parents_.find(child); it != parents_.end()) {
        it->second = parent;
        return true;
    }
    if (parents_.size() >= limits::kSessionParentLinks) return false;
    parents_.emplace(child, parent);
    return true;
}

// Hands out a copy, so the caller can walk the links without holding the lock.
std::map<std::string, std::string> SessionParents::copy() const {
    std::lock_guard lock(mutex_);
    return parents_;
}

void SessionParents::clear() {
    std::lock_guard lock(mutex_);
    parents_.clear();
}

// One table for the process, built on first use; the language makes that first use safe across
// threads.
SessionParents& session_parents() {
    static SessionParents parents;
    return parents;
}

// Settles directory, provider, title and mode, refuses words a CLI would misread, and only then
// asks the user or emits anything. No process is started here: the payload tells the page what to
// launch.
ToolOutcome start_agent_session_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope) {
    if (auto denied = deny_scoped_task_tools(scope)) return std::unexpected(*denied);
    const auto prompt = trimmed_arg(call.args, "prompt");
    const auto path = trimmed_arg(call.args, "project_path");
    if (!path) return std::unexpected(error(std::string(texts::kMissingProjectPath)));
    std::error_code ec;
    // The error code overload returns false instead of throwing, so a path that cannot be examined
    // is reported like one that is not a directory.
    if (!std::filesystem::is_directory(*path, ec))
        return tool_failure(kind::kNotFound, fmt::format("project_path 不是有效目录: {}", *path));
    // The session that called comes first, then the active one, then the fallback. or_else runs
    // its lookup only when the first gave nothing, which saves a second read of the rows.
    std::string provider = provider_of_session(state, call.caller_session_id)
                               .or_else([&] { return provider_of_session(state, sessions::active_session()); })
                               .value_or(std::string(kFallbackProvider));
    // An explicit provider_id overrides the inherited one.
    if (auto given = trimmed_arg(call.args, "provider_id")) provider = *given;
    // Runs after the choice is final, so an inherited or fallback provider is checked like a given
    // one.
    if (auto refused = check_installed(state, provider)) return std::unexpected(*refused);
    const auto model = trimmed_arg(call.args, "model");
    const std::string title = trimmed_arg(call.args, "title").value_or(agent_title(prompt, *path));
    const bool auto_submit = flag_arg(call.args, "auto_submit").value_or(true);
    // Without cli_args the tool keeps its own approval prompts; any switch beyond the few that
    // keep them is passed only after the user's yes.
    const auto given_args = text_arg(call.args, "cli_args");
    const auto cli_args = launch_words(given_args.value_or(""));
    // No prompt is "blank" even with auto_submit=true; a prompt gives "autorun" by default and
    // "prefill" with auto_submit=false. The mode decides which checks apply below and which note
    // is returned.
    const std::string mode = !prompt ? "blank" : auto_submit ? "autorun" : "prefill";
    // A prompt or model on the command line that reads as a switch would be taken as one, and a
    // prompt of one such word as the tool's subcommand.
    if (mode == "autorun" && core::is_option_like(*prompt)) return std::unexpected(ToolFailure{kind::kDenied, std::string(texts::kDashPrompt)});
    // A prefilled prompt does not pass through this check, so a single word is accepted there.
    if (mode == "autorun" && reads_as_subcommand(*prompt)) return std::unexpected(ToolFailure{kind::kDenied, std::string(texts::kWordPrompt)});
    if (model && core::is_option_like(*model)) return std::unexpected(ToolFailure{kind::kDenied, std::string(texts::kDashModel)});

    bool started = false;
    json session_id = nullptr;
    if (page_ready()) {
        // Asked before the id and the event exist, so a refusal leaves nothing behind.
        if (needs_bypass_question(provider, cli_args)) {
            const BypassRequest ask{"start_agent_session", provider, *path, cli_args, prompt, call.caller_session_id};
            if (auto refused = confirm_bypass(state, ask, call.abandoned)) return std::unexpected(*refused);
        }
        // The id is chosen here and sent in the payload, so it can be returned without waiting for
        // the page to create the session.
        auto id = core::new_uuid_v4();
        if (!id) return std::unexpected(error(id.error().display()));
        json payload = {{"sessionId", *id},          {"title", title},
                        {"projectPath", *path},      {"prompt", prompt ? json(*prompt) : json(nullptr)},
                        {"providerId", provider},    {"model", model ? json(*model) : json(nullptr)},
                        {"cliArgs", cli_args},       {"autoSubmit", auto_submit}};
        // A failed emit returns before the link is recorded, so no parent gets a child that was
        // never requested.
        if (auto failed = emitted(kCreateAgentSessionEvent, std::move(payload))) return std::unexpected(*failed);
        started = true;
        session_id = *id;
        if (call.caller_session_id) {
            const auto parent = core::trim_unicode(*call.caller_session_id);
            // The result is ignored: with a full table the session still starts and just lacks its
            // parent in the status.
            if (!parent.empty()) session_parents().record(*id, parent);
        }
    }
    std::string_view note = !started ? texts::kStartNotSent
                            : mode == "autorun" ? texts::kStartAutorun
                            : mode == "prefill" ? texts::kStartPrefill
                                                : texts::kStartBlank;
    return json{{"started", started}, {"sessionId", session_id}, {"title", title},  {"projectPath", *path},
                {"providerId", provider}, {"cliArgs", cli_args},  {"mode", mode}, {"note", note}};
}

// Makes up to two requests to the page in a fixed order: open the tab if it is known to be closed,
// then queue the message. The text is not written to the terminal here.
ToolOutcome send_to_session_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope) {
    if (auto denied = deny_scoped_task_tools(scope)) return std::unexpected(*denied);
    const auto id = trimmed_arg(call.args, "session_id");
    if (!id) return std::unexpected(error(std::string(texts::kSendMissingSession)));
    const auto message = trimmed_arg(call.args, "message");
    if (!message) return std::unexpected(error(std::string(texts::kSendMissingMessage)));
    // Checked before the tab, so a mistyped id is answered as not found and does not cause an
    // attempt to open it.
    auto row = TRY(session_row(state, *id, texts::kSendNoSession));
    bool auto_opened = false;
    if (session_tab_open(*id) == TabOpen::not_open) {
        if (!page_ready()) return std::unexpected(error(fmt::format(texts::kSendCannotOpen, *id)));
        // Has to go out before the message is queued, which needs a tab to go to.
        if (auto failed = emit_to_page(kOpenSessionInMainEvent, json{{"sessionId", *id}}))
            return std::unexpected(error(fmt::format("自动打开会话失败: {}", *failed)));
        auto_opened = true;
    }
    // Absent means 0, and a longer delay is cut to the limit without an error; the result reports
    // the value in use.
    const auto delay = std::min(count_arg(call.args, "delay_sec").value_or(0), limits::kMaxQueueDelaySecs);
    const bool confirm = flag_arg(call.args, "require_confirm").value_or(false);
    // Keys typed into a CLI that is still starting land in its start-up.
    const bool interrupt = flag_arg(call.args, "interrupt_first").value_or(false) && !auto_opened;
    const std::string mode = confirm ? "confirm" : "auto";
    bool queued = false;
    // Asked again because the check above runs only for a closed tab.
    if (page_ready()) {
        json payload = {{"sessionId", *id}, {"message", *message}, {"delaySec", delay}, {"mode", mode}, {"interruptFirst", interrupt}};
        if (auto failed = emitted(kEnqueueToSessionEvent, std::move(payload))) return std::unexpected(*failed);
        queued = true;
    }
    std::string note;
    // The first match wins, so the failure to queue comes before all else and the long queue text
    // is what remains.
    if (!queued) note = texts::kSendNotQueued;
    else if (auto_opened) note = texts::kSendAutoOpened;
    else if (confirm) note = texts::kSendConfirm;
    else if (interrupt) note = fmt::format("{}\n\n{}\n\n{}", texts::kInterrupt1, texts::kInterrupt2, texts::kInterrupt3);
    else note = fmt::format("{}\n\n{}", texts::kQueue1, texts::kQueue2);
    return json{{"queued", queued},     {"sessionId", *id},         {"title", row.title},
                {"provider", row.provider_id}, {"mode", mode},   {"delaySec", delay},
                {"autoOpened", auto_opened}, {"interruptFirst", interrupt}, {"note", std::move(note)}};
}

// Unlike a send, a control does not wait in the queue and does not open a closed tab. The action
// and key are checked against their lists before the database is read.
ToolOutcome control_session_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope) {
    if (auto denied = deny_scoped_task_tools(scope)) return std::unexpected(*denied);
    const auto id = trimmed_arg(call.args, "session_id");
    if (!id) return std::unexpected(error(std::string(texts::kControlMissingSession)));
    const std::string actions = fmt::format("{}", fmt::join(kActions, " / "));
    const auto action = trimmed_arg(call.args, "action");
    if (!action) return std::unexpected(error(fmt::format(texts::kControlMissingAction, actions)));
    if (std::find(kActions.begin(), kActions.end(), *action) == kActions.end())
        return std::unexpected(error(fmt::format(texts::kControlBadAction, *action, actions)));
    std::optional<std::string> key;
    // With another action a given key is ignored, and both the payload and the result carry null
    // for it.
    if (*action == "key") {
        const std::string keys = fmt::format("{}", fmt::join(kKeys, " / "));
        key = trimmed_arg(call.args, "key");
        if (!key) return std::unexpected(error(fmt::format(texts::kControlMissingKey, keys)));
        // "ENTER" is accepted as "enter"; the action gets no such treatment, so "Key" is refused.
        key = core::ascii_lower(*key);
        if (std::find(kKeys.begin(), kKeys.end(), *key) == kKeys.end())
            return std::unexpected(error(fmt::format(texts::kControlBadKey, *key, keys)));
    }
    auto row = TRY(session_row(state, *id, texts::kControlNoSession));
    // Refused only when the tab is known to be closed; with no picture yet the control goes ahead.
    if (session_tab_open(*id) == TabOpen::not_open) return std::unexpected(error(fmt::format(texts::kControlNoTab, *id)));
    bool sent = false;
    if (page_ready()) {
        json payload = {{"sessionId", *id}, {"action", *action}, {"key", key ? json(*key) : json(nullptr)}};
        if (auto failed = emitted(kControlSessionEvent, std::move(payload))) return std::unexpected(*failed);
        sent = true;
    }
    // The key goes into an inner format call because the outer text has one slot for the whole
    // suffix, which is empty for the other actions.
    std::string note = sent ? fmt::format(texts::kControlSent, *action, key ? fmt::format("（按键 {}）", *key) : std::string(), *id)
                            : std::string(texts::kControlNotSent);
    return json{{"sent", sent},     {"sessionId", *id}, {"title", row.title},  {"provider", row.provider_id},
                {"action", *action}, {"key", key ? json(*key) : json(nullptr)}, {"note", std::move(note)}};
}

// Reads only and emits nothing. Given ids are answered one by one in their order, closed sessions
// included; without ids the answer is the sessions whose tab is open.
ToolOutcome get_session_status_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope) {
    if (auto denied = deny_scoped_task_tools(scope)) return std::unexpected(*denied);
    auto rows = TRY(live_sessions(state));
    // Keeps "no ids given" apart from "an empty list". [] or [5] gives no sessions at all, while
    // an absent argument, or one that is not an array, lists the open ones.
    std::optional<std::vector<std::string>> wanted;
    if (const auto* ids = arg_of(call.args, "session_ids"); ids && ids->is_array()) {
        wanted.emplace();
        for (const auto& element : *ids)
            if (element.is_string())
                if (auto id = core::trim_unicode(element.get_ref<const std::string&>()); !id.empty()) wanted->push_back(std::move(id));
    }
    std::optional<UiRuntimeSnapshot> picture;
    json age = nullptr;
    // Age and picture come from the same copy, so the age belongs to the states shown. Seconds are
    // cut, not rounded: 3.9 s gives 3. The age stays null without a picture.
    if (auto copied = ui_runtime_store().copy()) {
        age = std::chrono::duration_cast<std::chrono::seconds>(copied->second).count();
        picture = std::move(copied->first);
    }
    // Copied once, so all rows of the answer are built from the same links.
    const auto parents = session_parents().copy();
    json sessions = json::array(), missing = json::array();
    if (wanted) {
        for (const auto& id : *wanted) {
            // An id is missing only when it has no database row; one with a row but no tab is
            // reported as "dead", or "unknown" without a picture.
            if (const auto* row = find(rows, id)) sessions.push_back(status_row(*row, picture, parents, call.caller_session_id));
            else missing.push_back(id);
        }
    } else if (picture) {
        // Sessions without an open tab are left out here, and with no picture the list stays
        // empty.
        for (const auto& row : rows)
            if (auto it = picture->sessions.find(row.id); it != picture->sessions.end() && it->second.alive)
                sessions.push_back(status_row(row, picture, parents, call.caller_session_id));
    }
    // One note is chosen, the most serious first: without a picture the states say nothing, and a
    // wrong id comes before the general legend.
    std::string_view note = !picture ? texts::kStatusNoPicture : !missing.empty() ? texts::kStatusMissingIds : texts::kStateLegend;
    return json{{"sessions", std::move(sessions)},
                {"missingIds", std::move(missing)},
                {"yourSessionId", call.caller_session_id ? json(*call.caller_session_id) : json(nullptr)},
                {"watchers", picture ? picture->watchers : json::array()},
                {"watcherEvents", picture ? picture->watcher_events : json::array()},
                {"snapshotAgeSec", age},
                {"note", note},
                {"stateLegend", texts::kStateLegend}};
}

// Registers a wake-up for one session when others stop. The list, the session to notify and its
// tab are checked in full before the event goes out, so a bad id does not leave part of the list
// watched.
ToolOutcome watch_session_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope) {
    if (auto denied = deny_scoped_task_tools(scope)) return std::unexpected(*denied);
    const auto* given = arg_of(call.args, "watch_session_ids");
    if (!given || !given->is_array()) return std::unexpected(error(std::string(texts::kWatchMissingIds)));
    std::vector<std::string> ids;
    for (const auto& element : *given) {
        if (!element.is_string()) return std::unexpected(error(std::string(texts::kWatchBadElement)));
        auto id = core::trim_unicode(element.get_ref<const std::string&>());
        if (id.empty()) return std::unexpected(error(std::string(texts::kWatchBadElement)));
        // Compared after trimming and kept in first-seen order: ["a", " a ", "b"] becomes a, b.
        // The limit below counts what is left.
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
    }
    if (ids.empty()) return std::unexpected(error(std::string(texts::kWatchEmpty)));
    if (ids.size() > limits::kMaxWatchedSessions)
        return std::unexpected(error(fmt::format(texts::kWatchTooMany, limits::kMaxWatchedSessions, ids.size())));
    auto notify = trimmed_arg(call.args, "notify_session_id");
    // Taken before the fallback. Since a call that still has no id is refused, true in the result
    // means the caller's own id was used.
    const bool auto_filled = !notify;
    if (!notify && call.caller_session_id)
        if (auto own = core::trim_unicode(*call.caller_session_id); !own.empty()) notify = std::move(own);
    if (!notify) return std::unexpected(error(std::string(texts::kWatchNoNotify)));
    // Runs after the fallback, so it also catches a caller that lists itself while leaving
    // notify_session_id out.
    if (std::find(ids.begin(), ids.end(), *notify) != ids.end()) return std::unexpected(error(std::string(texts::kWatchSelf)));
    auto rows = TRY(live_sessions(state));
    if (!find(rows, *notify)) return tool_failure(kind::kNotFound, fmt::format(texts::kWatchNotifyMissing, *notify));
    for (const auto& id : ids)
        if (!find(rows, id)) return tool_failure(kind::kNotFound, fmt::format(texts::kWatchWatchedMissing, id));
    // Only the session to be woken needs an open tab, as the wake-up is delivered there; the tabs
    // of the watched ones are not checked.
    if (session_tab_open(*notify) == TabOpen::not_open) return std::unexpected(error(fmt::format(texts::kWatchNotifyNoTab, *notify)));

    auto minutes = count_arg(call.args, "timeout_min").value_or(limits::kDefaultWatchMinutes);
    // 0 becomes 1 and a value above the limit becomes the limit. The type is spelled out so that
    // the three arguments agree whatever types the limits have.
    minutes = std::clamp<std::uint64_t>(minutes, 1, limits::kMaxWatchMinutes);
    const std::string label = trimmed_arg(call.args, "label").value_or("");
    const bool replace = flag_arg(call.args, "replace_existing").value_or(false);
    // Worked out before the event goes out, so it describes the moment of registration. The list
    // serves the answer alone: the payload below still carries the full ids.
    const auto idle = already_idle_ids(ids);
    bool watching = false;
    json watcher_id = nullptr;
    if (page_ready()) {
        auto id = core::new_uuid_v4();
        if (!id) return std::unexpected(error(id.error().display()));
        json payload = {{"watcherId", *id}, {"watchSessionIds", ids}, {"notifySessionId", *notify},
                        {"timeoutMin", minutes}, {"label", label}, {"replaceExisting", replace}};
        // On failure the tool returns here, so no watcher id is handed out for a watch that was
        // not requested.
        if (auto failed = emitted(kWatchSessionsEvent, std::move(payload))) return std::unexpected(*failed);
        watching = true;
        watcher_id = *id;
    }
    // The minutes are the clamped ones, and replacedExisting repeats the flag from the call. The
    // two idle fields are null together when no session was found idle.
    return json{{"watching", watching},
                {"watcherId", watcher_id},
                {"watchSessionIds", ids},
                {"notifySessionId", *notify},
                {"notifySessionIdAutoFilled", auto_filled},
                {"timeoutMin", minutes},
                {"label", label},
                {"replacedExisting", replace},
                {"alreadyIdle", idle.empty() ? json(nullptr) : json(idle)},
                {"alreadyIdleWarning", idle.empty() ? json(nullptr) : json(texts::kAlreadyIdleWarning)},
                {"note", watching ? texts::kWatchSent : texts::kWatchNotSent}};
}

}  // namespace tarnlex::mcp_host
