/*
 * Keeps the service's thread table in step with the app-server and wraps the thread requests:
 * start, resume, read and roll back. Start and resume go through one helper that tries the
 * identity override first and falls back to the plain params; on success the thread is registered,
 * its override recorded and the status emitted. Table changes run inside with_state under the
 * service's state lock, while requests, level changes and status events happen after that lock is
 * released. Registration has to come before an override or a visibility is set, since both act
 * only on an entry already in the table.
 */
#include "headless/codex/threads.h"

#include <algorithm>
#include <fmt/format.h>
#include <toml++/toml.h>

#include "core/log.h"
#include "core/say.h"
#include "core/text.h"
#include "providers/codex/rollout_files.h"

namespace tarnlex::headless::codex {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kThreadLog = "tarnlex_lib::services::codex_app_server";

// The unsigned char parameter matters: std::tolower is undefined for negative values, which a
// plain char can hold for non-ASCII bytes.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The app-server writes a thread down with its first message and lists no turns before.
bool not_written_yet(const std::string& error) { return error.find("not materialized") != std::string::npos; }

}  // namespace

// A known thread only gets a fresh last_seen, so its visibility and override survive a second
// registration. A new one is appended as Foreground without an override.
void register_thread(CodexAppServerService& svc, const std::string& thread_id) {
    if (thread_id.empty()) return;
    svc.with_state([&](CodexServiceState& s) {
        auto it = std::find_if(s.threads.begin(), s.threads.end(), [&](const auto& t) { return t.first == thread_id; });
        if (it != s.threads.end()) it->second.last_seen = Clock::now();
        else s.threads.emplace_back(thread_id, ThreadEntry{std::nullopt, Clock::now(), ThreadVisibility::Foreground});
        while (s.threads.size() > kMaxThreads) {
            // Pairs compare left to right and false sorts before true, so detached threads go
            // first whatever their age, then the longest unseen. A detached thread seen a second
            // ago is evicted before a foreground one seen an hour ago. The strict comparison
            // leaves ties with the earlier inserted entry.
            auto key = [](const ThreadEntry& e) { return std::pair(e.visibility != ThreadVisibility::Detached, e.last_seen); };
            auto victim = s.threads.begin();
            for (auto t = s.threads.begin(); t != s.threads.end(); ++t)
                if (key(t->second) < key(victim->second)) victim = t;
            core::log::info(kThreadLog, "[codex-appserver] 线程表超过 64 条，淘汰 {}", victim->first);
            s.threads.erase(victim);
        }
    });
}

// Gives none for a result of another shape instead of throwing, so callers can pass on whatever
// the app-server answered.
std::optional<std::string> thread_id_of(const json& result) {
    if (!result.is_object()) return std::nullopt;
    auto t = result.find("thread");
    if (t == result.end() || !t->is_object()) return std::nullopt;
    auto id = t->find("id");
    if (id == t->end() || !id->is_string()) return std::nullopt;
    return id->get<std::string>();
}

// An empty override clears the stored one; an id not in the table changes nothing.
void set_thread_override(CodexAppServerService& svc, const std::string& thread_id, const std::optional<ConfigOverride>& o) {
    svc.with_state([&](CodexServiceState& s) {
        for (auto& [id, e] : s.threads)
            if (id == thread_id) e.config_override = o;
    });
}

Fallible<void> set_thread_visibility(CodexAppServerService& svc, const std::string& thread_id, ThreadVisibility visibility) {
    if (core::trim(thread_id).empty()) return std::unexpected(core::say("headless.thread_id_empty", "参数 threadId 不能为空"));
    // The level is worked out under the same lock as the change, so it matches the table just
    // written. None stands for an unknown thread. One foreground and one minimized thread give 0,
    // as the most visible decides.
    auto level = svc.with_state([&](CodexServiceState& s) -> std::optional<int> {
        auto it = std::find_if(s.threads.begin(), s.threads.end(), [&](const auto& t) { return t.first == thread_id; });
        if (it == s.threads.end()) return std::nullopt;
        it->second.visibility = visibility;
        it->second.last_seen = Clock::now();
        return aggregate_visibility(s.threads);
    });
    if (!level) return std::unexpected(core::say("headless.thread_inactive", "线程 {thread} 不在活跃表里（尚未 start/resume，或已被 forget）", {thread_id}));
    svc.apply_level(*level);
    return {};
}

// Forgetting an unknown thread is no error but false, and leaves the pump's level alone. Only the
// local table changes; no request goes to the app-server.
Fallible<bool> forget_thread(CodexAppServerService& svc, const std::string& thread_id) {
    if (core::trim(thread_id).empty()) return std::unexpected(core::say("headless.thread_id_empty", "参数 threadId 不能为空"));
    auto level = svc.with_state([&](CodexServiceState& s) -> std::optional<int> {
        const auto before = s.threads.size();
        std::erase_if(s.threads, [&](const auto& t) { return t.first == thread_id; });
        if (s.threads.size() == before) return std::nullopt;
        return aggregate_visibility(s.threads);
    });
    if (!level) return false;
    svc.apply_level(*level);
    return true;
}

// The bool tells whether the accepted request carried the override, so callers record only what
// took effect. It is false when there was no override, when it could not be merged, or when the
// plain retry succeeded.
Fallible<std::pair<json, bool>> start_thread_request(CodexAppServerService& svc, const std::string& method, const json& params,
                                                     const std::optional<ConfigOverride>& o, std::chrono::milliseconds timeout) {
    if (auto merged = o ? merge_config_override(params, *o) : std::nullopt) {
        TRY(svc.ensure_connected());
        auto client = TRY(svc.connected_client());
        // Sent through the client rather than svc.request because the error kind is needed below.
        auto r = client->send_request(method, *merged, timeout);
        if (r) return std::pair{std::move(*r), true};
        // Only an error answered by the app-server leads to the retry without the override. Other
        // failures, which say nothing about the override, are returned at once.
        if (r.error().kind != ClientError::Kind::Rpc) return std::unexpected(r.error().display());
        core::log::warn(kThreadLog, "[codex-appserver] {} 带身份覆盖被拒，去掉身份原样重试: {}", method, r.error().display());
    }
    return std::pair{TRY(svc.request(method, params, timeout)), false};
}

// Compares the provider recorded in the thread's rollout file with those the current config can
// resolve. A missing or unparsable config.toml is tolerated: then only the built-in names count.
ThreadProvider resolve_thread_provider(const std::filesystem::path& codex_home, const std::string& thread_id) {
    ThreadProvider out;
    std::optional<std::string> configured;
    std::vector<std::string> keys;
    try {
        const toml::table doc = toml::parse_file((codex_home / "config.toml").string());
        if (auto p = doc["model_provider"].value<std::string>()) configured = *p;
        if (auto* providers = doc["model_providers"].as_table())
            for (const auto& [k, v] : *providers) keys.emplace_back(k.str());
    } catch (const std::exception&) {
    }
    auto resolvable = [&](const std::optional<std::string>& p) {
        // No recorded provider, or a blank one, counts as resolvable, so a resume then leaves
        // modelProvider unset.
        if (!p || core::trim(*p).empty()) return true;
        const std::string l = lower(std::string(core::trim(*p)));
        // Built-in names match trimmed and in any case, configured keys only exactly: "OpenAI"
        // resolves by itself, while "Foo" needs a key "Foo", not "foo".
        return l == "openai" || l == "ollama" || l == "lmstudio" || std::find(keys.begin(), keys.end(), *p) != keys.end();
    };
    if (configured && !core::trim(*configured).empty() && resolvable(configured)) out.fallback = *configured;
    if (auto file = providers::codex::find_rollout_file(thread_id); file && *file)
        if (auto meta = providers::codex::try_session_meta(**file)) out.recorded = meta->model_provider;
    out.recorded_resolvable = resolvable(out.recorded);
    return out;
}

Fallible<json> thread_start(CodexAppServerService& svc, const std::optional<json>& params, const std::optional<ConfigOverride>& o) {
    const json p = params && !params->is_null() ? *params : json::object();
    auto [result, with_override] = TRY(start_thread_request(svc, "thread/start", p, o, svc.timings().request_timeout));
    // A result without a thread id is still returned to the caller, but nothing is registered.
    if (auto id = thread_id_of(result)) {
        register_thread(svc, *id);
        set_thread_override(svc, *id, with_override ? o : std::nullopt);
    }
    svc.emit_status();
    return result;
}

Fallible<json> thread_resume(CodexAppServerService& svc, const std::string& thread_id, const std::optional<json>& params,
                             const std::optional<ConfigOverride>& o) {
    if (core::trim(thread_id).empty()) return std::unexpected(core::say("headless.thread_id_empty", "参数 threadId 不能为空"));
    json p = params && !params->is_null() ? *params : json::object();
    if (!p.is_object()) p = json::object();
    // Overwrites a threadId in the caller's params, so the request and the table entry name the
    // same thread.
    p["threadId"] = thread_id;
    // A modelProvider given by the caller wins, even a null one, since only the key's presence is
    // tested.
    if (!p.contains("modelProvider")) {
        const auto provider = resolve_thread_provider(svc.codex_home(), thread_id);
        if (provider.recorded && !provider.recorded_resolvable) {
            core::log::info(kThreadLog, "[codex-appserver] 线程 {} 绑定的 provider {} 已不可解析，改用 {} 恢复", thread_id, *provider.recorded,
                            provider.fallback);
            p["modelProvider"] = provider.fallback;
        }
    }
    auto [result, with_override] = TRY(start_thread_request(svc, "thread/resume", p, o, svc.timings().resume_timeout));
    register_thread(svc, thread_id);
    // The answer may name another id than the one asked for, so that is registered too; for the
    // same id this only refreshes last_seen.
    if (auto id = thread_id_of(result)) register_thread(svc, *id);
    set_thread_override(svc, thread_id, with_override ? o : std::nullopt);
    svc.emit_status();
    return result;
}

Fallible<json> read_thread(CodexAppServerService& svc, const std::string& thread_id) {
    if (core::trim(thread_id).empty()) return std::unexpected(core::say("headless.thread_id_empty", "参数 threadId 不能为空"));
    json read = TRY(svc.request("thread/read", {{"threadId", thread_id}}));
    auto listed = svc.request("thread/turns/list", {{"threadId", thread_id}});
    // A thread without its first message is read as one with no turns; other listing errors fail
    // the whole read.
    if (!listed && !not_written_yet(listed.error())) return std::unexpected(std::move(listed.error()));
    json turns = json::array();
    if (listed && listed->is_object() && listed->contains("data") && (*listed)["data"].is_array()) turns = std::move((*listed)["data"]);
    // Replaces any turns the read answer already had with the listed ones.
    if (read.is_object() && read.contains("thread") && read["thread"].is_object()) read["thread"]["turns"] = std::move(turns);
    return read;
}

// Returns how many turns were really covered, which is less than asked when the thread is shorter:
// asking for 9 of 5 turns gives 5.
Fallible<std::uint32_t> roll_back_turns(CodexAppServerService& svc, const std::string& thread_id, std::uint32_t turns) {
    if (core::trim(thread_id).empty()) return std::unexpected(core::say("headless.thread_id_empty", "参数 threadId 不能为空"));
    if (turns == 0) return std::unexpected(core::say("headless.rollback_count", "回退的轮数至少为 1"));
    // Newest first and limited, so the last row is the oldest turn to drop. With turns t1 to t5
    // and a count of 2 the list is t5, t4, and the revert names t4 as beforeTurnId.
    auto asked = svc.request("thread/turns/list", {{"threadId", thread_id}, {"limit", turns}, {"sortDirection", "desc"}});
    if (!asked && not_written_yet(asked.error()))
        return std::unexpected(core::say("headless.nothing_to_roll_back", "这个对话还没有可回退的轮次"));
    const json listed = TRY(std::move(asked));
    // A named empty array lets the reference below bind to either side without copying the listed
    // turns.
    const json none = json::array();
    const json& data = listed.is_object() && listed.contains("data") && listed["data"].is_array() ? listed["data"] : none;
    if (data.empty()) return std::unexpected(core::say("headless.nothing_to_roll_back", "这个对话还没有可回退的轮次"));
    const json& oldest = data.back();
    if (!oldest.is_object() || !oldest.contains("id") || !oldest["id"].is_string())
        return std::unexpected(core::say("headless.turn_without_id", "Codex 列出的轮次没有 id"));
    TRY(svc.request("thread/revert", {{"threadId", thread_id}, {"beforeTurnId", oldest["id"]}}));
    return static_cast<std::uint32_t>(data.size());
}

}  // namespace tarnlex::headless::codex
