#pragma once
// The Claude chat sessions: the registry keyed by the page's session key, each session's state
// and phases, its one child at a time (launched, respawned with --resume after hibernation or an
// exit, stopped gracefully), control requests and their answers, the idle reaper and the stop
// of every child at exit. Events: "claude-stream:status" and "claude-stream:batch".
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/child_env.h"
#include "core/error.h"
#include "core/record_json.h"
#include "headless/launch.h"
#include "headless/limits.h"
#include "headless/stream_process.h"
#include "headless/wire.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::headless {

enum class ClaudeStreamPhase { Starting, Ready, Responding, Hibernated, Exited, Failed };
constexpr std::array<std::string_view, 6> words_of(const ClaudeStreamPhase*) {
    return {"starting", "ready", "responding", "hibernated", "exited", "failed"};
}

enum class StopReason { None, Hibernate, Close };

struct ExitInfo {
    std::optional<int> code;
    bool expected = false;
    std::vector<std::string> stderr_tail;
    std::uint64_t at_ms = 0;
};
constexpr auto fields_of(const ExitInfo*) {
    using R = ExitInfo;
    return std::tuple{core::field("code", &R::code), core::field("expected", &R::expected),
                      core::field("stderrTail", &R::stderr_tail), core::field("atMs", &R::at_ms)};
}

// A chat session as the page's tabs show it.
struct ChatStatus {
    std::string session_key;
    ClaudeStreamPhase phase = ClaudeStreamPhase::Starting;
    std::uint64_t generation = 0;
    std::optional<std::string> claude_session_id;
    std::optional<std::uint32_t> pid;
    std::string cwd;
    std::optional<std::string> model;
    std::optional<std::string> permission_mode;
    bool include_partial_messages = true;
    std::string proxy_fingerprint;
    std::optional<std::uint64_t> uptime_ms;
    std::uint64_t idle_ms = 0;
    std::optional<ExitInfo> last_exit;
    std::optional<std::string> last_error;
};
constexpr auto fields_of(const ChatStatus*) {
    using R = ChatStatus;
    return std::tuple{core::field("sessionKey", &R::session_key), core::field("phase", &R::phase),
                      core::field("generation", &R::generation),
                      core::field("claudeSessionId", &R::claude_session_id), core::field("pid", &R::pid),
                      core::field("cwd", &R::cwd), core::field("model", &R::model),
                      core::field("permissionMode", &R::permission_mode),
                      core::field("includePartialMessages", &R::include_partial_messages),
                      core::field("proxyFingerprint", &R::proxy_fingerprint), core::field("uptimeMs", &R::uptime_ms),
                      core::field("idleMs", &R::idle_ms), core::field("lastExit", &R::last_exit),
                      core::field("lastError", &R::last_error)};
}
nlohmann::ordered_json to_json(const ChatStatus& status);

struct ControlReply {
    bool success = false;
    nlohmann::json response;
    std::optional<std::string> error;
};

// The chats' processes against the limits the user set (none where unset).
struct ChatProcessUsage {
    std::uint64_t live_count = 0;
    std::uint64_t approx_mb_each = 0;
    std::uint64_t approx_mb_total = 0;
    std::optional<std::uint64_t> limit;
    std::optional<std::int64_t> idle_hibernate_minutes;
};
constexpr auto fields_of(const ChatProcessUsage*) {
    using R = ChatProcessUsage;
    return std::tuple{core::field("liveCount", &R::live_count), core::field("approxMbEach", &R::approx_mb_each),
                      core::field("approxMbTotal", &R::approx_mb_total), core::field("limit", &R::limit),
                      core::field("idleHibernateMinutes", &R::idle_hibernate_minutes)};
}
nlohmann::ordered_json to_json(const ChatProcessUsage& usage);

class ClaudeStreamSession {
public:
    explicit ClaudeStreamSession(std::string key) : session_key(std::move(key)) {}
    const std::string session_key;

    // The process slot: held across a spawn, a message write, a close and a hibernation, so
    // those never overlap for one session.
    std::mutex slot_mu;
    // The running child; changed only by the holder of slot_mu, read without waiting under handle_mu.
    std::shared_ptr<ClaudeProcessHandle> handle_;
    std::uint64_t handle_generation_ = 0;
    mutable std::mutex handle_mu;
    std::shared_ptr<ClaudeProcessHandle> handle() const {
        std::lock_guard lock(handle_mu);
        return handle_;
    }

    // The state lock: short sections only, never across a wait.
    mutable std::mutex mu;
    std::filesystem::path cwd;
    std::string proxy_fingerprint;
    ClaudeLaunchOptions launch_options;
    std::optional<std::string> claude_session_id;
    std::optional<std::string> model;
    std::optional<std::string> permission_mode;
    std::optional<ExitInfo> last_exit;
    std::optional<std::string> last_error;
    std::optional<std::uint32_t> pid;
    std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> started_at;
    std::uint64_t generation = 0;
    bool include_partial_messages = true;
    StopReason stop_reason = StopReason::None;
    ClaudeStreamPhase phase = ClaudeStreamPhase::Starting;

    // Control requests waiting for their answer, by request id.
    std::mutex pending_mu;
    std::map<std::string, std::promise<ControlReply>> pending;
};

// What a manager needs of the rest of the application; each has a working default.
struct ClaudeStreamDeps {
    // The Claude Code executable: the tool's custom path when it exists, else the PATH search.
    std::function<std::optional<std::filesystem::path>()> find_claude;
    // The proxy variables of a Claude Code child (may be empty).
    std::function<core::EnvMap()> proxy_env;
    // A setting's stored text; none when unset or unreadable.
    std::function<std::optional<std::string>(std::string_view key)> read_setting;
};

// The StartRequest of claude_chat_start, already decoded.
struct StartRequest {
    std::string session_key;
    std::string cwd;
    std::optional<std::string> resume_session_id;
    std::optional<std::string> model;
    std::optional<std::string> permission_mode;
    std::optional<bool> include_partial_messages;
    std::optional<bool> skip_permissions;
    std::optional<std::vector<std::string>> extra_args;
};

class ClaudeStreamManager : public std::enable_shared_from_this<ClaudeStreamManager> {
public:
    ClaudeStreamManager(std::filesystem::path claude_config_dir, ClaudeStreamDeps deps, limits::ChatTimings timings = {});
    ~ClaudeStreamManager();
    ClaudeStreamManager(const ClaudeStreamManager&) = delete;
    ClaudeStreamManager& operator=(const ClaudeStreamManager&) = delete;

    // Dependencies on the application's database: tool custom path, proxy settings, chat settings.
    static ClaudeStreamDeps database_deps(std::shared_ptr<database::Database> db);

    // The commands' services (texts and order of checks as the page relies on them).
    Fallible<ChatStatus> start(const StartRequest& req);
    Fallible<void> send_user_message(const std::string& key, const std::vector<UserContentPart>& parts);
    Fallible<void> interrupt(const std::string& key);
    Fallible<void> set_model(const std::string& key, const std::optional<std::string>& model);
    Fallible<void> set_permission_mode(const std::string& key, const std::string& mode);
    // Waits up to the short limit; silence is the error "控制请求 {subtype} 超时未响应".
    Fallible<nlohmann::json> control_call(const std::string& key, const std::string& subtype, const ControlFields& fields);
    // Waits up to the long limit; silence is none.
    Fallible<std::optional<nlohmann::json>> control_call_optional(const std::string& key, const std::string& subtype,
                                                                  const ControlFields& fields);
    Fallible<void> close(const std::string& key, bool forget);
    std::vector<ChatStatus> status(const std::optional<std::string>& key) const;
    ChatProcessUsage process_usage() const;

    std::shared_ptr<ClaudeStreamSession> find_session(const std::string& key) const;
    ChatStatus status_snapshot(const ClaudeStreamSession& session) const;

    // One pass of the idle reaper; the background reaper runs it every tick.
    void reap_idle_once();
    void start_idle_reaper();
    // At application exit: empties the registry and kills every chat child's group at once.
    void shutdown_all();

    std::optional<std::uint64_t> read_max_live_sessions() const;
    // None when idle hibernation is off.
    std::optional<std::chrono::minutes> read_idle_hibernate_minutes() const;
    std::size_t live_count() const;
    const limits::ChatTimings& timings() const { return timings_; }

    // The stream callback of a process of the given generation; messages of an older
    // generation than the session's change nothing.
    static void handle_stream_message(const std::weak_ptr<ClaudeStreamManager>& manager,
                                      const std::shared_ptr<ClaudeStreamSession>& session, std::uint64_t generation,
                                      StreamMessage&& message);

private:
    struct ReaperControl;

    Fallible<std::shared_ptr<ClaudeStreamSession>> get_or_create(const std::string& key, const StartRequest& req,
                                                                 const ClaudeLaunchOptions& options);
    // The caller holds the session's slot_mu.
    Fallible<void> spawn_process(const std::shared_ptr<ClaudeStreamSession>& session, const ClaudeLaunchOptions& options);
    Fallible<void> mark_failed(ClaudeStreamSession& session, std::string message);
    Fallible<std::optional<nlohmann::json>> await_control_response(const std::string& key, const std::string& subtype,
                                                                   const ControlFields& fields,
                                                                   std::chrono::milliseconds limit);
    Fallible<std::shared_ptr<ClaudeProcessHandle>> write_request(const std::string& key, std::string_view prefix,
                                                                 const std::string& subtype, const ControlFields& fields,
                                                                 const char* no_process_text);
    void emit_status(const ClaudeStreamSession& session) const;

    std::filesystem::path claude_config_dir_;
    ClaudeStreamDeps deps_;
    limits::ChatTimings timings_;
    mutable std::mutex registry_mu_;
    std::map<std::string, std::shared_ptr<ClaudeStreamSession>> registry_;
    std::atomic<bool> shut_down_{false};
    std::shared_ptr<ReaperControl> reaper_;
};

bool is_live(const ClaudeStreamSession& session);

// The refusal of a required argument given empty.
std::string argument_empty(std::string_view name);

}  // namespace tarnlex::headless
