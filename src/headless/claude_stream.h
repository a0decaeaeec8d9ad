#pragma once
// The Claude chat sessions: the registry keyed by the page's session key, each session's state
// and phases, its one child at a time (launched, respawned with --resume after hibernation or an
// exit, stopped gracefully), control requests and their answers, the idle reaper and the stop
// of every child at exit. Events: "claude-stream:status" and "claude-stream:batch".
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
#include "headless/launch.h"
#include "headless/limits.h"
#include "headless/stream_process.h"
#include "headless/wire.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::headless {

enum class ClaudeStreamPhase { Starting, Ready, Responding, Hibernated, Exited, Failed };
std::string_view phase_name(ClaudeStreamPhase phase);

enum class StopReason { None, Hibernate, Close };

struct ExitInfo {
    std::optional<int> code;
    bool expected = false;
    std::vector<std::string> stderr_tail;
    std::uint64_t at_ms = 0;
};

struct ControlReply {
    bool success = false;
    nlohmann::json response;
    std::optional<std::string> error;
};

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
    Fallible<nlohmann::ordered_json> start(const StartRequest& req);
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
    nlohmann::ordered_json status(const std::optional<std::string>& key) const;
    nlohmann::ordered_json process_usage() const;

    std::shared_ptr<ClaudeStreamSession> find_session(const std::string& key) const;
    nlohmann::ordered_json status_snapshot(const ClaudeStreamSession& session) const;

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

}  // namespace tarnlex::headless
