/*
 * Runs a claude child process per chat key and lets a chat resume after its process is gone. start
 * and send_user_message launch through spawn_process, whose callback feeds handle_stream_message;
 * that answers waiting control calls, updates the session and sends events. Each launch takes a
 * new generation number, by which late messages of an earlier process are dropped. slot_mu orders
 * launches and removals, except at shutdown. Locks nest as slot_mu, then registry_mu_, then one of
 * mu, handle_mu or pending_mu.
 */
#include "headless/claude_stream.h"

#include <algorithm>
#include <cstring>
#include <condition_variable>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/agent_tools.h"
#include "core/log.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "core/text.h"
#include "database/database.h"
#include "database/settings.h"
#include "ipc/events.h"
#include "providers/detection.h"
#include "providers/sqlite_tool_store.h"
#include "proxies/proxy_env.h"

namespace tarnlex::headless {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string argument_empty(std::string_view name) { return core::say("headless.argument_empty", "参数 {name} 不能为空", {name}); }

namespace {

constexpr std::string_view kStreamLog = "tarnlex_lib::services::claude_stream";

// The first time must not be later than the second: a negative count would wrap to a huge unsigned
// value.
std::uint64_t ms_between(Clock::time_point from, Clock::time_point to) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

std::uint64_t wall_ms_now() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// An absent member and one that is not a string both give nullopt, so an unexpected message from
// the process is passed over instead of throwing.
std::optional<std::string> text_member(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Accepts plain digits with blanks around them: " 42 " gives 42, while "-1", "1.5" and "" give
// nullopt. The limit of 19 digits keeps stoull from overflowing, since the largest such number,
// 9999999999999999999, still fits 64 bits and some 20-digit numbers do not.
std::optional<std::uint64_t> parse_unsigned(const std::optional<std::string>& raw) {
    if (!raw) return std::nullopt;
    auto t = core::trim(*raw);
    if (t.empty() || t.size() > 19 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::stoull(t);
}

}  // namespace

// Exited, Hibernated and Failed sessions stay in the registry so that they can be launched again,
// but do not count as live. Locks mu, so the caller must not hold it.
bool is_live(const ClaudeStreamSession& s) {
    std::lock_guard lock(s.mu);
    return s.phase == ClaudeStreamPhase::Starting || s.phase == ClaudeStreamPhase::Ready ||
           s.phase == ClaudeStreamPhase::Responding;
}

// Shared by the manager and the reaper thread, so the thread can still read the stop flag after
// the manager is destroyed.
struct ClaudeStreamManager::ReaperControl {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
};

ClaudeStreamManager::ClaudeStreamManager(fs::path claude_config_dir, ClaudeStreamDeps deps, limits::ChatTimings timings)
    : claude_config_dir_(std::move(claude_config_dir)), deps_(std::move(deps)), timings_(timings),
      reaper_(std::make_shared<ReaperControl>()) {}

// Wakes the reaper but does not join it: the reaper may itself hold the last reference, and this
// destructor then runs on that very thread.
ClaudeStreamManager::~ClaudeStreamManager() {
    {
        std::lock_guard lock(reaper_->mu);
        reaper_->stop = true;
    }
    reaper_->cv.notify_all();
}

ClaudeStreamDeps ClaudeStreamManager::database_deps(std::shared_ptr<database::Database> db) {
    ClaudeStreamDeps deps;
    // A custom path wins only while it exists. Once the file is gone, a warning is logged and the
    // search on PATH decides, so an outdated setting does not block launches.
    deps.find_claude = [db]() -> std::optional<fs::path> {
        providers::SqliteToolStore store(db);
        if (auto custom = store.get_tool_custom_path(std::string(core::kClaudeCode)); custom && *custom && !(*custom)->empty()) {
            std::error_code ec;
            if (fs::exists(**custom, ec)) return fs::path(**custom);
            core::log::warn(kStreamLog, "[claude-stream] 自定义 claude 路径不存在，回退到 PATH 探测: {}", **custom);
        }
        return providers::locate_executable("claude");
    };
    deps.proxy_env = [db] { return proxies::tool_launch_proxy_env(*db, core::kClaudeCode); };
    // A failed read and an unset value both become nullopt, so the callers below fall back to
    // their defaults when the database cannot answer.
    deps.read_setting = [db](std::string_view key) -> std::optional<std::string> {
        auto value = database::get_setting(*db, db->read(), key);
        if (!value) return std::nullopt;
        return *value;
    };
    return deps;
}

// Unset, unreadable and 0 all mean no limit, so nullopt must be read as "unlimited" and never as
// zero.
std::optional<std::uint64_t> ClaudeStreamManager::read_max_live_sessions() const {
    auto n = parse_unsigned(deps_.read_setting ? deps_.read_setting("claude.chat.maxLiveSessions") : std::nullopt);
    if (!n || *n == 0) return std::nullopt;
    return n;
}

// Differs from the session limit in its default: an unset or unreadable value gives the built-in
// threshold, and only an explicit 0 turns hibernation off, which is returned as nullopt.
std::optional<std::chrono::minutes> ClaudeStreamManager::read_idle_hibernate_minutes() const {
    auto n = parse_unsigned(deps_.read_setting ? deps_.read_setting("claude.chat.idleHibernateMinutes") : std::nullopt);
    if (!n) return std::chrono::minutes(limits::kDefaultIdleHibernateMinutes);
    if (*n == 0) return std::nullopt;
    return std::chrono::minutes(*n);
}

// Returns shared ownership, so a session that is removed from the registry meanwhile stays usable
// for the caller.
std::shared_ptr<ClaudeStreamSession> ClaudeStreamManager::find_session(const std::string& key) const {
    std::lock_guard lock(registry_mu_);
    auto it = registry_.find(key);
    return it == registry_.end() ? nullptr : it->second;
}

std::size_t ClaudeStreamManager::live_count() const {
    std::lock_guard lock(registry_mu_);
    return static_cast<std::size_t>(
        std::count_if(registry_.begin(), registry_.end(), [](const auto& e) { return is_live(*e.second); }));
}

nlohmann::ordered_json to_json(const ChatStatus& status) { return core::record_json(status); }
core::RecordType record_type(const ChatStatus*) { return core::record_type_of<ChatStatus>("ChatStatus"); }

ChatStatus ClaudeStreamManager::status_snapshot(const ClaudeStreamSession& s) const {
    std::lock_guard lock(s.mu);
    // Read after mu is taken, so that no last_activity stored before can lie later than it and
    // make ms_between wrap.
    const auto now = Clock::now();
    return {s.session_key,
            s.phase,
            s.generation,
            s.claude_session_id,
            s.pid,
            s.cwd.string(),
            s.model,
            s.permission_mode,
            s.include_partial_messages,
            s.proxy_fingerprint,
            s.started_at ? std::optional(ms_between(*s.started_at, now)) : std::nullopt,
            ms_between(s.last_activity, now),
            s.last_exit,
            s.last_error};
}

// Takes its own snapshot under mu, so callers release mu first. An exception is logged and goes no
// further: a status that cannot be sent must not break the launch or stop that reports it.
void ClaudeStreamManager::emit_status(const ClaudeStreamSession& session) const {
    try {
        ipc::emit("claude-stream:status", nlohmann::json(to_json(status_snapshot(session))));
    } catch (const std::exception& e) {
        core::log::warn(kStreamLog, "[claude-stream] 推送状态事件失败: {}", e.what());
    }
}

// An existing key is returned before the count, so the limit bears on new keys only: with a limit
// of 3 and three live chats a fourth key is refused, while the three known ones can still be
// started again. Lookup, count and insertion share one hold of registry_mu_, so two calls with the
// same key get the same session.
Fallible<std::shared_ptr<ClaudeStreamSession>> ClaudeStreamManager::get_or_create(const std::string& key,
                                                                                  const StartRequest& req,
                                                                                  const ClaudeLaunchOptions& options) {
    // Read before registry_mu_ is taken, so that a slow settings read does not hold up the other
    // users of the registry.
    auto limit = read_max_live_sessions();
    std::lock_guard lock(registry_mu_);
    if (auto it = registry_.find(key); it != registry_.end()) return it->second;
    if (limit) {
        auto live = std::count_if(registry_.begin(), registry_.end(), [](const auto& e) { return is_live(*e.second); });
        if (static_cast<std::uint64_t>(live) >= *limit)
            return std::unexpected(fmt::format(
                "同时在跑的 Claude 聊天会话已达 {}，这是你在「设置 · 通用 · Claude 聊天进程」里自己设的上限。         "
                "改大或填 0（不限制）即可继续开新的；已经在跑的会话不会被动过。",
                *limit));
    }
    auto session = std::make_shared<ClaudeStreamSession>(key);
    session->cwd = core::trim(req.cwd);
    session->model = req.model;
    session->permission_mode = options.permission_mode;
    session->include_partial_messages = options.include_partial_messages;
    session->claude_session_id = req.resume_session_id;
    session->launch_options = options;
    registry_[key] = session;
    return session;
}

// Records the failure for later snapshots, sends it as a status and hands the message back as the
// error, so a caller can return the result directly. It locks mu itself.
Fallible<void> ClaudeStreamManager::mark_failed(ClaudeStreamSession& s, std::string message) {
    {
        std::lock_guard lock(s.mu);
        s.phase = ClaudeStreamPhase::Failed;
        s.pid.reset();
        s.started_at.reset();
        s.last_error = message;
    }
    emit_status(s);
    core::log::error(kStreamLog, "[claude-stream] {} 启动失败: {}", s.session_key, message);
    return std::unexpected(std::move(message));
}

// The caller must hold slot_mu, as start and send_user_message do; without it two calls could each
// launch a process for one session. The phase goes to Starting, then to Ready on success or to
// Failed through mark_failed. The handle is stored only after the process has started.
Fallible<void> ClaudeStreamManager::spawn_process(const std::shared_ptr<ClaudeStreamSession>& session,
                                                  const ClaudeLaunchOptions& options) {
    auto& s = *session;
    fs::path cwd;
    {
        std::lock_guard lock(s.mu);
        cwd = s.cwd;
        s.stop_reason = StopReason::None;
        s.phase = ClaudeStreamPhase::Starting;
        s.last_error.reset();
    }
    emit_status(s);

    auto executable = deps_.find_claude ? deps_.find_claude() : std::nullopt;
    if (!executable)
        return mark_failed(s, "找不到 claude。请先安装 Claude Code（npm i -g @anthropic-ai/claude-code），或在设置里指定它的绝对路径。");

    LaunchInputs inputs{*executable, s.session_key, cwd, core::child_environment(), claude_config_dir_,
                        deps_.proxy_env ? deps_.proxy_env() : core::EnvMap{}};
    auto command = launch_command(inputs, options);
    auto fingerprint = proxy_fingerprint(inputs.proxy_env);
    if (fingerprint.empty()) core::log::info(kStreamLog, "[claude-stream] {} 代理注入：直连（判定为不走代理）", s.session_key);
    else core::log::info(kStreamLog, "[claude-stream] {} 代理注入：指纹={}", s.session_key, fingerprint);

    std::uint64_t generation;
    {
        std::lock_guard lock(s.mu);
        // Raised before the process starts, because its first messages may arrive before
        // start_stream_process returns and are compared with this number.
        generation = ++s.generation;
        s.proxy_fingerprint = fingerprint;
    }

    // The callback holds the manager weakly and the session strongly: a running process does not
    // keep the manager alive, yet its last messages still find their session.
    std::weak_ptr<ClaudeStreamManager> weak = weak_from_this();
    auto started = start_stream_process(command, timings_.batch_delay, [weak, session, generation](StreamMessage&& m) {
        handle_stream_message(weak, session, generation, std::move(m));
    });
    if (!started) {
        auto text = fmt::format("启动 claude 失败（{}）: {}", executable->string(), started.error());
        // The hint about resources is added from two other live chats upwards. Its memory figure
        // is their number times a fixed estimate, not a measurement.
        std::size_t others = 0;
        {
            std::lock_guard lock(registry_mu_);
            for (const auto& [key, other] : registry_)
                if (key != s.session_key && is_live(*other)) ++others;
        }
        if (others >= 2)
            text += fmt::format(
                "。这不是数量限制（本应用出厂不限制会话数），是系统层面没起来；         当前已有 {} 个 Claude "
                "聊天进程在跑、约 {} MB，若判断是本机资源不足，可自行关掉几个再试。",
                others, others * limits::kApproxMbPerChat);
        return mark_failed(s, std::move(text));
    }
    auto handle = *started;

    // Sends the mode over stdin unless it is "bypassPermissions" and skip_permissions is set as
    // well. So "default" is sent, and so is "bypassPermissions" when skip_permissions is false.
    // Nothing waits for the reply: a failed write is only logged, and a refusal is recognised
    // later in handle_stream_message by the "pm-" prefix.
    if (options.permission_mode && (*options.permission_mode != "bypassPermissions" || !options.skip_permissions)) {
        const auto& mode = *options.permission_mode;
        auto line = write_control_request(request_id("pm-"), "set_permission_mode", {{"mode", mode}});
        if (auto w = handle->write_line(line); w)
            core::log::info(kStreamLog, "[claude-stream] {} 权限档位 {} 已写入 stdin（不等响应；被拒会另有一条 warn）",
                            s.session_key, mode);
        else
            core::log::warn(kStreamLog, "[claude-stream] {} 补发权限档位 {} 失败: {}", s.session_key, mode, w.error());
    }

    {
        std::lock_guard lock(s.mu);
        s.phase = ClaudeStreamPhase::Ready;
        s.pid = static_cast<std::uint32_t>(handle->pid());
        s.started_at = Clock::now();
        s.last_activity = *s.started_at;
        s.launch_options = options;
    }
    {
        // Handle and generation are stored together, so the clean-up after an exit can tell
        // whether the slot still holds its own process or a newer one.
        std::lock_guard lock(s.handle_mu);
        s.handle_ = handle;
        s.handle_generation_ = generation;
    }
    // A launch that finished while the application was stopping its chats must not survive it.
    if (shut_down_) handle->kill_tree();
    emit_status(s);
    core::log::info(kStreamLog, "[claude-stream] {} 已启动 pid={} gen={} cwd={}", s.session_key, handle->pid(), generation,
                    cwd.string());
    return {};
}

// Takes either a batch of output items or the final exit report of one process. A batch is
// searched for control replies, init and result events, then forwarded; an exit fails the waiting
// calls, records the outcome and empties the slot. No lock is held while events are sent, because
// emit_status locks mu itself.
void ClaudeStreamManager::handle_stream_message(const std::weak_ptr<ClaudeStreamManager>& weak,
                                                const std::shared_ptr<ClaudeStreamSession>& session,
                                                std::uint64_t generation, StreamMessage&& message) {
    auto& s = *session;
    {
        std::lock_guard lock(s.mu);
        // If generation 4 was launched while the output of 3 was still coming in, the rest of 3,
        // its exit report included, ends here and cannot overwrite the state of 4.
        if (s.generation != generation) return;
    }
    if (auto* batch = std::get_if<Batch>(&message)) {
        bool changed = false;
        for (const auto& item : batch->items) {
            auto ev = item.find("event");
            if (ev == item.end() || !ev->is_object()) continue;
            const auto& event = *ev;
            auto type = text_member(event, "type").value_or("");
            if (type == "control_response") {
                auto resp = event.find("response");
                if (resp == event.end() || !resp->is_object()) continue;
                auto id = text_member(*resp, "request_id");
                if (!id) continue;
                ControlReply reply;
                reply.success = text_member(*resp, "subtype") == std::optional<std::string>("success");
                auto value = resp->find("response");
                reply.response = value == resp->end() ? nlohmann::json(nullptr) : *value;
                reply.error = text_member(*resp, "error");
                // The promise is taken out under the lock and fulfilled after it, so the woken
                // caller does not meet a held pending_mu. A reply whose caller has timed out finds
                // no entry and wakes nobody.
                std::optional<std::promise<ControlReply>> waiter;
                {
                    std::lock_guard lock(s.pending_mu);
                    if (auto it = s.pending.find(*id); it != s.pending.end()) {
                        waiter = std::move(it->second);
                        s.pending.erase(it);
                    }
                }
                // The request sent at launch has no waiter, so this log line is the only place
                // here where its refusal is reported.
                if (!reply.success && id->starts_with("pm-"))
                    core::log::warn(kStreamLog, "[claude-stream] {} 补发的权限档位被 CLI 拒绝: {} —— 当前进程仍是启动时那一档",
                                    s.session_key, reply.error.value_or("(没给原因)"));
                if (waiter) waiter->set_value(std::move(reply));
                continue;
            }
            auto subtype = text_member(event, "subtype").value_or("");
            bool init = type == "system" && subtype == "init";
            bool result = type == "result";
            if (!init && !result) continue;
            std::lock_guard lock(s.mu);
            // Claude may report another id than the one resumed. The latest one is kept, because
            // send_user_message passes it as the resume id of the next launch.
            if (auto id = text_member(event, "session_id"); id && id != s.claude_session_id) {
                if (s.claude_session_id)
                    core::log::info(kStreamLog, "[claude-stream] {} session_id 变更: {} -> {}", s.session_key,
                                    *s.claude_session_id, *id);
                s.claude_session_id = id;
                changed = true;
            }
            if (init) {
                if (auto reported = text_member(event, "permissionMode")) {
                    // The mode reported by the process replaces the recorded one, but a name that
                    // permission_mode_arg does not know leaves the old value in place.
                    auto mode = permission_mode_arg(*reported);
                    if (!mode) {
                        core::log::warn(kStreamLog, "[claude-stream] {} init 报了一个不认识的权限档位 {}，保留原值 {}",
                                        s.session_key, *reported, s.permission_mode.value_or(""));
                    } else if (mode != s.permission_mode) {
                        core::log::info(kStreamLog, "[claude-stream] {} 权限档位回执: {} -> {}", s.session_key,
                                        s.permission_mode.value_or(""), *mode);
                        s.permission_mode = mode;
                        changed = true;
                    }
                }
            } else {
                // A result ends the turn: the session leaves Responding, and its idle time counts
                // from here. Without this the reaper, which takes only Ready sessions, would never
                // hibernate it.
                s.phase = ClaudeStreamPhase::Ready;
                s.last_activity = Clock::now();
                changed = true;
            }
        }
        try {
            // Forwards the whole batch, including the control replies handled above. The items are
            // moved out, so the batch must not be read after this.
            nlohmann::json payload = {{"sessionKey", s.session_key},
                                      {"generation", generation},
                                      {"seq", batch->seq},
                                      {"items", std::move(batch->items)}};
            ipc::emit("claude-stream:batch", std::move(payload));
        } catch (const std::exception& e) {
            core::log::warn(kStreamLog, "[claude-stream] 推送批次事件失败: {}", e.what());
        }
        if (changed)
            if (auto manager = weak.lock()) manager->emit_status(s);
        return;
    }

    auto& exit = std::get<ExitReport>(message);
    {
        // Dropping the promises fails every waiter at once.
        std::lock_guard lock(s.pending_mu);
        s.pending.clear();
    }
    bool expected;
    std::string_view phase;
    {
        std::lock_guard lock(s.mu);
        // close and the reaper set the reason before they stop a process, so None here means that
        // it ended by itself. The reason must be read before it is cleared below, and clearing it
        // keeps the next exit from passing as a wanted one.
        expected = s.stop_reason != StopReason::None;
        s.phase = s.stop_reason == StopReason::Hibernate ? ClaudeStreamPhase::Hibernated : ClaudeStreamPhase::Exited;
        phase = s.phase == ClaudeStreamPhase::Hibernated ? "Hibernated" : "Exited";
        s.pid.reset();
        s.started_at.reset();
        s.stop_reason = StopReason::None;
        s.last_exit = ExitInfo{exit.code, expected, exit.stderr_tail, wall_ms_now()};
    }
    auto code = exit.code ? std::to_string(*exit.code) : std::string("None");
    if (expected) core::log::info(kStreamLog, "[claude-stream] {} 进程已收（{}）code={}", s.session_key, phase, code);
    else
        core::log::warn(kStreamLog, "[claude-stream] {} 进程意外退出 code={} stderr尾={}", s.session_key, code,
                        fmt::join(exit.stderr_tail, "\n"));
    auto manager = weak.lock();
    if (!manager) return;
    // Emptying the slot waits for its holder, so it runs apart from the exit waiter.
    std::thread([session, generation] {
        // Declared before the locks so that it is destroyed after them: if this is the last
        // reference, the process handle is torn down with neither slot_mu nor handle_mu held.
        std::shared_ptr<ClaudeProcessHandle> old;
        std::lock_guard slot(session->slot_mu);
        std::lock_guard lock(session->handle_mu);
        // By the time slot_mu is free a new process may sit in the slot. If 4 exited and 5 was
        // launched meanwhile, the numbers differ and the handle of 5 stays.
        if (session->handle_generation_ == generation) old = std::move(session->handle_);
    }).detach();
    manager->emit_status(s);
}

// Checks the input, finds or creates the session, then launches under slot_mu unless a handle is
// already there. Absent include_partial_messages and skip_permissions both count as true.
Fallible<ChatStatus> ClaudeStreamManager::start(const StartRequest& req) {
    auto key = core::trim(req.session_key);
    if (key.empty()) return std::unexpected(argument_empty("sessionKey"));
    auto cwd_text = core::trim(req.cwd);
    if (cwd_text.empty()) return std::unexpected(argument_empty("cwd"));
    std::error_code ec;
    if (!fs::is_directory(cwd_text, ec)) return std::unexpected(core::say("headless.cwd_missing", "工作目录不存在或不是目录: {path}", {cwd_text}));
    ClaudeLaunchOptions options;
    options.extra_args = req.extra_args.value_or(std::vector<std::string>{});
    options.resume_session_id = req.resume_session_id;
    options.model = req.model;
    options.permission_mode = req.permission_mode ? permission_mode_arg(*req.permission_mode) : std::nullopt;
    options.include_partial_messages = req.include_partial_messages.value_or(true);
    options.skip_permissions = req.skip_permissions.value_or(true);
    options.prompt_suggestions = true;

    auto session = TRY(get_or_create(key, req, options));
    std::lock_guard slot(session->slot_mu);
    // With a handle in the slot the request changes nothing: its model, folder and mode are
    // ignored and the current status is returned.
    if (session->handle()) return status_snapshot(*session);
    {
        std::lock_guard lock(session->mu);
        session->cwd = cwd_text;
        session->model = req.model;
        // A mode that is absent or not recognised falls back to the one remembered by the session,
        // so a restart without a mode keeps the earlier choice.
        if (options.permission_mode) session->permission_mode = options.permission_mode;
        else options.permission_mode = session->permission_mode;
        session->include_partial_messages = options.include_partial_messages;
        session->launch_options = options;
    }
    TRY(spawn_process(session, options));
    return status_snapshot(*session);
}

// Encodes the parts first, so content that cannot be sent starts no process. Then it makes sure a
// process is there, relaunching one that hibernated or exited, and writes the line. Success means
// that the line was written, not that Claude has answered; the answer arrives as batches.
Fallible<void> ClaudeStreamManager::send_user_message(const std::string& key, const std::vector<UserContentPart>& parts) {
    auto blocks = TRY(encode_content_parts(parts));
    auto line = user_message_line(blocks);
    auto session = find_session(key);
    if (!session) return std::unexpected(core::say("headless.chat_missing", "会话 {key} 不存在，请先 start", {key}));
    std::shared_ptr<ClaudeProcessHandle> handle;
    {
        // Held through the relaunch, so that of two messages sent at once the first starts the
        // process and the second finds it.
        std::lock_guard slot(session->slot_mu);
        // A child that has exited but whose slot is not emptied yet is no process to write to.
        if (auto current = session->handle(); current && current->has_exited()) {
            std::lock_guard lock(session->handle_mu);
            session->handle_.reset();
        }
        if (!session->handle()) {
            ClaudeLaunchOptions options;
            {
                std::lock_guard lock(session->mu);
                options = session->launch_options;
                // Resumes the id last reported by Claude, not the one given at the start, so the
                // conversation goes on from its newest state. Without an id the launch has nothing
                // to resume.
                options.resume_session_id = session->claude_session_id;
            }
            core::log::info(kStreamLog, "[claude-stream] {} 进程不在，按 resume={} 重新拉起", key,
                            options.resume_session_id.value_or("None"));
            TRY(spawn_process(session, options));
            if (!session->handle()) return std::unexpected(core::say("headless.process_not_ready", "进程未就绪"));
        }
        handle = session->handle();
    }
    {
        std::lock_guard lock(session->mu);
        // Set before the write: a quick result could otherwise put the session to Ready first and
        // then be overwritten by Responding. If the write fails, the phase goes back to Ready with
        // the error recorded.
        session->phase = ClaudeStreamPhase::Responding;
        session->last_activity = Clock::now();
        session->last_error.reset();
    }
    emit_status(*session);
    if (auto w = handle->write_line(line); !w) {
        {
            std::lock_guard lock(session->mu);
            session->last_error = w.error();
            session->phase = ClaudeStreamPhase::Ready;
        }
        emit_status(*session);
        return w;
    }
    return {};
}

// Sends a control request without waiting for the answer; no entry is made in pending, so a reply
// wakes nobody. The caller supplies the text for a missing process, since what that means depends
// on the request.
Fallible<std::shared_ptr<ClaudeProcessHandle>> ClaudeStreamManager::write_request(const std::string& key,
                                                                                  std::string_view prefix,
                                                                                  const std::string& subtype,
                                                                                  const ControlFields& fields,
                                                                                  const char* no_process_text) {
    auto session = find_session(key);
    if (!session) return std::unexpected(core::say("headless.chat_unknown", "会话 {key} 不存在", {key}));
    std::shared_ptr<ClaudeProcessHandle> handle;
    {
        std::lock_guard slot(session->slot_mu);
        handle = session->handle();
    }
    if (!handle) return std::unexpected(std::string(no_process_text));
    TRY(handle->write_line(write_control_request(request_id(prefix), subtype, fields)));
    std::lock_guard lock(session->mu);
    session->last_activity = Clock::now();
    return handle;
}

Fallible<void> ClaudeStreamManager::interrupt(const std::string& key) {
    TRY(write_request(key, "int-", "interrupt", {}, "会话没有在跑的进程，无需中断"));
    return {};
}

// Records the model before sending it, unlike set_permission_mode. A failed write is returned as
// an error, but the choice stays for the next launch; without a process recording it is all that
// happens.
Fallible<void> ClaudeStreamManager::set_model(const std::string& key, const std::optional<std::string>& requested) {
    auto session = find_session(key);
    if (!session) return std::unexpected(core::say("headless.chat_unknown", "会话 {key} 不存在", {key}));
    std::optional<std::string> model;
    // " opus " becomes "opus". A blank or absent name leaves the model unset, which is sent to the
    // process as null.
    if (requested && !core::trim(*requested).empty()) model = core::trim(*requested);
    {
        std::lock_guard lock(session->mu);
        session->model = model;
        session->launch_options.model = model;
    }
    std::shared_ptr<ClaudeProcessHandle> handle;
    {
        std::lock_guard slot(session->slot_mu);
        handle = session->handle();
    }
    if (handle) {
        auto value = model ? nlohmann::json(*model) : nlohmann::json(nullptr);
        TRY(handle->write_line(write_control_request(request_id("mdl-"), "set_model", {{"model", value}})));
        std::lock_guard lock(session->mu);
        session->last_activity = Clock::now();
    } else {
        core::log::info(kStreamLog, "[claude-stream] {} 进程不在，模型记为 {}，下次拉起时生效", key, model.value_or("None"));
    }
    emit_status(*session);
    return {};
}

// With a process running, the mode is recorded only after the process has accepted it, so a
// refusal or a timeout leaves the old one. Without a process it is recorded for the next launch.
// slot_mu is not held here, because control_call takes it itself.
Fallible<void> ClaudeStreamManager::set_permission_mode(const std::string& key, const std::string& requested) {
    if (core::trim(requested).empty()) return std::unexpected(argument_empty("mode"));
    auto mode = permission_mode_arg(requested);
    if (!mode)
        return std::unexpected(
            core::say("headless.permission_mode", "不支持的权限档位 {mode}（只有 bypassPermissions 与 default 两档）", {core::trim(requested)}));
    auto session = find_session(key);
    if (!session) return std::unexpected(core::say("headless.chat_unknown", "会话 {key} 不存在", {key}));
    if (session->handle()) {
        auto sent = control_call(key, "set_permission_mode", {{"mode", *mode}});
        if (!sent) {
            // The handle is looked up again after the failure: if it is still there the error is
            // real, and if it has gone the request merely met a process being stopped, so the mode
            // is kept for the next launch.
            if (session->handle()) return std::unexpected(sent.error());
            core::log::info(kStreamLog, "[claude-stream] {} 发档位请求时进程正好被回收（{}），改为记账，下次拉起时补发", key,
                            sent.error());
        }
    } else {
        core::log::info(kStreamLog, "[claude-stream] {} 进程不在，权限档位记为 {}，下次拉起时补发", key, *mode);
    }
    {
        std::lock_guard lock(session->mu);
        session->permission_mode = mode;
        session->launch_options.permission_mode = mode;
    }
    emit_status(*session);
    return {};
}

// Gives three outcomes: a value for an answer, an empty optional for a timeout, and an error for a
// refusal, a failed write or a process that is gone. It blocks the caller for up to the limit,
// with no lock held during the wait.
Fallible<std::optional<nlohmann::json>> ClaudeStreamManager::await_control_response(const std::string& key,
                                                                                   const std::string& subtype,
                                                                                   const ControlFields& fields,
                                                                                   std::chrono::milliseconds limit) {
    auto session = find_session(key);
    if (!session) return std::unexpected(core::say("headless.chat_unknown", "会话 {key} 不存在", {key}));
    std::shared_ptr<ClaudeProcessHandle> handle;
    {
        std::lock_guard slot(session->slot_mu);
        handle = session->handle();
    }
    if (!handle) return std::unexpected(core::say("headless.chat_process_gone", "会话进程不在（还没启动或已空闲回收），发一条消息即可把它拉回来"));
    auto id = request_id("ctl-");
    std::future<ControlReply> reply;
    {
        std::lock_guard lock(session->pending_mu);
        std::promise<ControlReply> promise;
        reply = promise.get_future();
        // Registered before the request is written, so even an immediate reply finds its waiter.
        // It also comes before the exit check below: an exit after this point clears the entry,
        // and an earlier one is caught by the check.
        session->pending[id] = std::move(promise);
    }
    // A child that has already exited answers nothing: fail now, not at the time limit.
    if (handle->has_exited()) {
        std::lock_guard lock(session->pending_mu);
        session->pending.erase(id);
        return std::unexpected(core::say("headless.chat_process_exited", "会话进程在等待响应时退出了"));
    }
    if (auto w = handle->write_line(write_control_request(id, subtype, fields)); !w) {
        std::lock_guard lock(session->pending_mu);
        session->pending.erase(id);
        // A child exiting between the check and the write has closed its input: the same exit.
        if (handle->has_exited() || w.error().ends_with(std::strerror(EPIPE)))
            return std::unexpected(core::say("headless.chat_process_exited", "会话进程在等待响应时退出了"));
        return std::unexpected(w.error());
    }
    auto sent = Clock::now();
    {
        std::lock_guard lock(session->mu);
        session->last_activity = sent;
    }
    core::log::info(kStreamLog, "[claude-stream] {} control 发出 subtype={} id={}", key, subtype, id);
    // The wait needs only the future, so the handle is released and this call does not prolong its
    // life after a stop.
    handle.reset();
    if (reply.wait_for(limit) != std::future_status::ready) {
        bool present;
        {
            std::lock_guard lock(session->pending_mu);
            // Removing the entry lets a late reply fall through without a waiter. If it was no
            // longer there, a reply or an exit had taken it just as the limit ran out; the call
            // still counts as timed out.
            present = session->pending.erase(id) > 0;
        }
        core::log::warn(kStreamLog, "[claude-stream] {} control 超时 subtype={} id={} 等待={}ms 仍在表中={}", key, subtype, id,
                        ms_between(sent, Clock::now()), present);
        return std::optional<nlohmann::json>();
    }
    // get throws future_error when the promise was destroyed without a value, which happens when
    // the exit report clears pending. The catch turns that into the message for an exited process.
    try {
        auto answer = reply.get();
        core::log::info(kStreamLog, "[claude-stream] {} control 回值 subtype={} ok={} 用时={}ms", key, subtype,
                        answer.success, ms_between(sent, Clock::now()));
        if (!answer.success) return std::unexpected(answer.error.value_or(core::say("headless.control_refused", "控制请求被拒绝")));
        return std::optional<nlohmann::json>(std::move(answer.response));
    } catch (const std::future_error&) {
        return std::unexpected(core::say("headless.chat_process_exited", "会话进程在等待响应时退出了"));
    }
}

// Uses the short limit and turns a timeout into an error. An answer without content is still a
// success and comes back as JSON null.
Fallible<nlohmann::json> ClaudeStreamManager::control_call(const std::string& key, const std::string& subtype,
                                                           const ControlFields& fields) {
    auto answer = TRY(await_control_response(key, subtype, fields, timings_.short_control_wait));
    if (!answer) return std::unexpected(core::say("headless.control_timeout", "控制请求 {request} 超时未响应", {subtype}));
    return *answer;
}

// Uses the long limit and leaves a timeout to the caller as an empty optional, apart from real
// errors.
Fallible<std::optional<nlohmann::json>> ClaudeStreamManager::control_call_optional(const std::string& key,
                                                                                  const std::string& subtype,
                                                                                  const ControlFields& fields) {
    return await_control_response(key, subtype, fields, timings_.long_control_wait);
}

// Takes the handle out under slot_mu and stops the process after releasing it, so others need not
// wait out the grace time. An unknown key is a success, which makes closing twice harmless. With
// forget set, the session also leaves the registry and no status is sent from here.
Fallible<void> ClaudeStreamManager::close(const std::string& key, bool forget) {
    auto session = find_session(key);
    if (!session) return {};
    std::shared_ptr<ClaudeProcessHandle> handle;
    {
        std::lock_guard slot(session->slot_mu);
        {
            std::lock_guard lock(session->mu);
            session->stop_reason = StopReason::Close;
        }
        std::lock_guard lock(session->handle_mu);
        handle = std::move(session->handle_);
    }
    if (handle) {
        graceful_stop(std::move(handle), timings_.stop_grace);
    } else {
        std::lock_guard lock(session->mu);
        // With no process there will be no exit report to clear the reason or set the phase, so
        // both are done here.
        session->stop_reason = StopReason::None;
        session->phase = ClaudeStreamPhase::Exited;
    }
    if (forget) {
        std::lock_guard lock(registry_mu_);
        // The key may belong to a newer session by now, so the entry is erased only if it is still
        // the one closed here.
        if (auto it = registry_.find(key); it != registry_.end() && it->second == session) registry_.erase(it);
    } else {
        emit_status(*session);
    }
    return {};
}

// A blank key counts as none and lists all sessions; an unknown key gives an empty list, not an
// error.
std::vector<ChatStatus> ClaudeStreamManager::status(const std::optional<std::string>& key) const {
    std::vector<ChatStatus> out;
    if (key && !core::trim(*key).empty()) {
        if (auto session = find_session(core::trim(*key))) out.push_back(status_snapshot(*session));
        return out;
    }
    std::lock_guard lock(registry_mu_);
    // The map is ordered by key bytes already.
    for (const auto& [k, session] : registry_) out.push_back(status_snapshot(*session));
    return out;
}

nlohmann::ordered_json to_json(const ChatProcessUsage& usage) { return core::record_json(usage); }
core::RecordType record_type(const ChatProcessUsage*) { return core::record_type_of<ChatProcessUsage>("ChatProcessUsage"); }

// The total is an estimate: three live chats count as three times kApproxMbPerChat, whatever they
// really use. An absent limit means unlimited, and absent idle minutes mean that hibernation is
// off.
ChatProcessUsage ClaudeStreamManager::process_usage() const {
    const std::uint64_t live = live_count();
    const auto idle = read_idle_hibernate_minutes();
    return {live, limits::kApproxMbPerChat, live * limits::kApproxMbPerChat, read_max_live_sessions(),
            idle ? std::optional<std::int64_t>(idle->count()) : std::nullopt};
}

// Stops processes that have been idle for the threshold while keeping their sessions, so the next
// message can resume them. It works on a copy of the session list, because stopping may take up to
// the grace time and registry_mu_ must stay free for other calls.
void ClaudeStreamManager::reap_idle_once() {
    auto threshold = read_idle_hibernate_minutes();
    if (!threshold) return;
    std::vector<std::shared_ptr<ClaudeStreamSession>> sessions;
    {
        std::lock_guard lock(registry_mu_);
        for (const auto& [k, s] : registry_) sessions.push_back(s);
    }
    for (const auto& session : sessions) {
        // Held until the stop is over, so a message sent meanwhile waits and then launches a new
        // process instead of writing to one that is ending.
        std::lock_guard slot(session->slot_mu);
        std::optional<std::string> claude_id;
        {
            std::lock_guard lock(session->mu);
            // A session must be Ready, have an id to resume by, and have reached the threshold.
            // With 30 minutes and the last activity at 10:00 it is kept at 10:29 and stopped at
            // 10:30.
            if (session->phase != ClaudeStreamPhase::Ready || !session->claude_session_id ||
                Clock::now() - session->last_activity < *threshold)
                continue;
            session->stop_reason = StopReason::Hibernate;
            claude_id = session->claude_session_id;
        }
        std::shared_ptr<ClaudeProcessHandle> handle;
        {
            std::lock_guard lock(session->handle_mu);
            handle = std::move(session->handle_);
        }
        // There was nothing to stop, so the reason is taken back; left in place it could mark a
        // later exit as a hibernation.
        if (!handle) {
            std::lock_guard lock(session->mu);
            session->stop_reason = StopReason::None;
            continue;
        }
        core::log::info(kStreamLog, "[claude-stream] {} 空闲 {} 超阈值，回收进程（下次进来 --resume {} 拉回）",
                        session->session_key, fmt::format("{}min", threshold->count()), *claude_id);
        graceful_stop(std::move(handle), timings_.stop_grace);
    }
}

// The manager must already be owned by a shared_ptr, or weak_from_this gives an empty pointer and
// the thread ends at its first tick. The thread holds the manager only during a pass, so it does
// not keep it alive between ticks.
void ClaudeStreamManager::start_idle_reaper() {
    std::weak_ptr<ClaudeStreamManager> weak = weak_from_this();
    std::thread([weak, control = reaper_, tick = timings_.reaper_tick] {
        for (;;) {
            {
                std::unique_lock lock(control->mu);
                if (control->cv.wait_for(lock, tick, [&] { return control->stop; })) return;
            }
            // The control lock is released by now, and must be: if this becomes the last
            // reference, the destructor runs on this thread and locks the same mutex.
            auto manager = weak.lock();
            if (!manager) return;
            manager->reap_idle_once();
        }
    }).detach();
}

void ClaudeStreamManager::shutdown_all() {
    // Set before the handles are collected. A launch under way stores its handle first and reads
    // this flag afterwards, so either the loop below finds the handle or the launch sees the flag
    // and kills its own process.
    shut_down_ = true;
    std::map<std::string, std::shared_ptr<ClaudeStreamSession>> sessions;
    {
        std::lock_guard lock(registry_mu_);
        sessions.swap(registry_);
    }
    // Every recorded child is killed, also one whose slot a command holds right now.
    for (const auto& [key, session] : sessions) {
        std::shared_ptr<ClaudeProcessHandle> handle;
        {
            std::lock_guard lock(session->handle_mu);
            handle = std::move(session->handle_);
        }
        if (!handle) continue;
        core::log::info(kStreamLog, "[claude-stream] 应用退出，收掉 {}（pid={}）", key, handle->pid());
        handle->kill_tree();
    }
}

}  // namespace tarnlex::headless
