#pragma once
// The one Codex app-server of the application: started on the first request that needs it, its
// `initialize` handshake, one current connection at a time (each with a new generation), a
// supervisor that restarts a dead child with growing pauses and stops after three failures in a
// row, the threads it remembers resumed after a restart, the event loop that turns the pump's
// batches into "codex-appserver:batch" events, the status record ("codex-appserver:status"),
// and the release of the child at exit.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/child_env.h"
#include "core/error.h"
#include "core/record_json.h"
#include "headless/codex/client.h"
#include "headless/codex/pump.h"
#include "headless/codex/timings.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::headless::codex {

enum class ThreadVisibility { Foreground = 0, BackgroundTab = 1, Minimized = 2, Detached = 3 };
std::string_view visibility_name(ThreadVisibility v);
std::optional<ThreadVisibility> visibility_from_name(std::string_view word);
// The level name of a pump level (0 "foreground", 1 "backgroundTab", 2 "minimized").
std::string_view level_name(int level);

struct ConfigOverride {
    std::string key;
    std::string value;
};

struct ThreadEntry {
    std::optional<ConfigOverride> config_override;
    std::chrono::steady_clock::time_point last_seen;
    ThreadVisibility visibility = ThreadVisibility::Foreground;
};
// Insertion order is the table's walking order (eviction ties, the fold, resumes).
using ThreadTable = std::vector<std::pair<std::string, ThreadEntry>>;

// The most visible thread's level: foreground 0, background tab 1, minimized 2, a lone detached 1;
// an empty table 0.
int aggregate_visibility(const ThreadTable& threads);

// The approval kind of a server request's method, none for a request that is no approval.
std::optional<std::string_view> approval_kind_of(std::string_view method);

// The params with the override put into their `config` object under the whole dotted key; none
// when params or `config` is no object, or `config` already holds the key.
std::optional<nlohmann::json> merge_config_override(const nlohmann::json& params, const ConfigOverride& o);

struct PendingServerRequest {
    std::string method;
    nlohmann::json params;  // null when absent
    std::chrono::steady_clock::time_point received_at;
};

struct CodexServiceState {
    std::optional<std::string> stop_reason;
    std::optional<std::string> last_error;
    ThreadTable threads;
    std::map<RequestId, PendingServerRequest> pending;
    std::uint64_t generation = 0;
    std::uint32_t restarts = 0;
    std::uint32_t consecutive_failures = 0;
};

struct AppServerConnection {
    std::string program;
    std::vector<std::string> args;
    std::string user_agent;
    std::optional<std::string> version_note;
    std::string codex_home_effective;
    std::string proxy_fingerprint;
    std::chrono::steady_clock::time_point started;
    std::shared_ptr<AppServerClient> client;
    std::shared_ptr<PumpSettings> pump_settings;
    std::shared_ptr<SharedPumpStats> pump_stats;
    std::uint32_t pid = 0;
    bool version_alert = false;
};

// The service as the page's status panel shows it.
struct AppServerThreadRow {
    std::string thread_id;
    std::string visibility;
};
constexpr auto fields_of(const AppServerThreadRow*) {
    using R = AppServerThreadRow;
    return std::tuple{core::field("threadId", &R::thread_id), core::field("visibility", &R::visibility)};
}
// A question of the app-server waiting for the user; id and params are the app-server's own.
struct PendingReverseRow {
    core::ForeignJson id;
    std::string method;
    std::optional<std::string> thread_id;
    std::int64_t age_ms = 0;
    std::optional<std::string> approval_kind;
    core::ForeignJson params;
};
constexpr auto fields_of(const PendingReverseRow*) {
    using R = PendingReverseRow;
    return std::tuple{core::field("id", &R::id), core::field("method", &R::method),
                      core::field("threadId", &R::thread_id), core::field("ageMs", &R::age_ms),
                      core::field("approvalKind", &R::approval_kind), core::field("params", &R::params)};
}
struct AppServerStatus {
    bool running = false;
    bool degraded = false;
    std::optional<std::string> degraded_reason;
    std::optional<std::uint32_t> pid;
    std::optional<std::string> program;
    std::vector<std::string> args;
    std::string codex_home_requested;
    std::optional<std::string> proxy_fingerprint;
    std::string proxy_fingerprint_current;
    bool proxy_stale = false;
    std::optional<std::string> codex_home_effective;
    std::optional<std::string> user_agent;
    std::optional<std::string> version_note;
    bool version_alert = false;
    std::uint64_t generation = 0;
    std::uint32_t restarts = 0;
    std::uint32_t consecutive_failures = 0;
    std::optional<std::string> last_error;
    std::vector<AppServerThreadRow> threads;
    std::vector<PendingReverseRow> pending_reverse;
    std::uint64_t reverse_timeout_ms = 0;
    std::string visibility;
    std::optional<PumpStats> stats;
    std::vector<std::string> stderr_tail;
};
constexpr auto fields_of(const AppServerStatus*) {
    using R = AppServerStatus;
    return std::tuple{core::field("running", &R::running), core::field("degraded", &R::degraded),
                      core::field("degradedReason", &R::degraded_reason), core::field("pid", &R::pid),
                      core::field("program", &R::program), core::field("args", &R::args),
                      core::field("codexHomeRequested", &R::codex_home_requested),
                      core::field("proxyFingerprint", &R::proxy_fingerprint),
                      core::field("proxyFingerprintCurrent", &R::proxy_fingerprint_current),
                      core::field("proxyStale", &R::proxy_stale),
                      core::field("codexHomeEffective", &R::codex_home_effective),
                      core::field("userAgent", &R::user_agent), core::field("versionNote", &R::version_note),
                      core::field("versionAlert", &R::version_alert), core::field("generation", &R::generation),
                      core::field("restarts", &R::restarts),
                      core::field("consecutiveFailures", &R::consecutive_failures),
                      core::field("lastError", &R::last_error), core::field("threads", &R::threads),
                      core::field("pendingReverse", &R::pending_reverse),
                      core::field("reverseTimeoutMs", &R::reverse_timeout_ms),
                      core::field("visibility", &R::visibility), core::field("stats", &R::stats),
                      core::field("stderrTail", &R::stderr_tail)};
}
nlohmann::ordered_json to_json(const AppServerStatus& status);

struct ExitNotice {
    std::uint64_t generation = 0;
    std::optional<int> code;
};

// What the service needs of the rest of the application; each has a working default.
struct AppServerDeps {
    // The user-set path of `codex` (the tool's custom path), if any.
    std::function<std::optional<std::string>()> custom_path;
    // The proxy variables for a `codex` child (may be empty).
    std::function<core::EnvMap()> proxy_env;
    // Where events go (ipc::emit by default).
    std::function<void(std::string_view name, nlohmann::json payload)> emit;
    // The application's database, for the approval rules.
    std::shared_ptr<database::Database> db;
    std::string app_version;
};

class CodexAppServerService : public std::enable_shared_from_this<CodexAppServerService> {
public:
    CodexAppServerService(std::filesystem::path codex_home, AppServerDeps deps, AppServerTimings timings = {});
    ~CodexAppServerService();
    CodexAppServerService(const CodexAppServerService&) = delete;
    CodexAppServerService& operator=(const CodexAppServerService&) = delete;

    // Dependencies on the application's database: the tool's custom path and the proxy settings.
    static AppServerDeps database_deps(std::shared_ptr<database::Database> db);

    // Starts the supervisor and the approval sweep; nothing starts a child here.
    void start_background();
    // At exit: no more starts; the current connection is taken out and its child group killed.
    void shutdown_on_exit();

    Fallible<void> ensure_connected();
    Fallible<std::shared_ptr<AppServerClient>> connected_client() const;
    Fallible<nlohmann::json> request(const std::string& method, const nlohmann::json& params, std::chrono::milliseconds timeout);
    Fallible<nlohmann::json> request(const std::string& method, const nlohmann::json& params) {
        return request(method, params, timings_.request_timeout);
    }
    // The start sequence; the caller holds the start lock.
    Fallible<void> spawn_and_initialize();
    std::string record_start_failure(const std::string& failure);
    void resume_threads_after_restart();
    // The restart command: the old child shut down, the counters and stop reason cleared.
    Fallible<AppServerStatus> restart();

    AppServerStatus status_snapshot() const;
    void emit_status() const;

    // One connection's event loop, on the calling thread, until its child ends or a newer
    // generation replaces it; it holds the service only while it handles a batch.
    static void run_event_loop(std::weak_ptr<CodexAppServerService> service, std::shared_ptr<BatchQueue> batches,
                               std::uint64_t generation);
    // One batch of that generation: bookkeeping, one "codex-appserver:batch" event, and the exit
    // notice after a batch that ends the child. False when the loop is to stop.
    bool handle_batch(PumpBatch&& batch, std::uint64_t generation);

    // The server-request intake: the approval rules' (approvals.h) unless a test sets another.
    using Intake = std::function<nlohmann::json(CodexAppServerService&, const RequestId&, const std::string& method,
                                                const nlohmann::json& params)>;
    void set_intake(Intake intake) { intake_ = std::move(intake); }
    void record_pending(const RequestId& id, const std::string& method, const nlohmann::json& params);
    std::optional<std::pair<std::string, nlohmann::json>> find_pending_request(const RequestId& id) const;
    void take_pending_request(const RequestId& id);

    // Visibility level handed to the current connection's pump.
    void apply_level(int level) const;

    // Locked access for the thread and approval services.
    template <class F>
    auto with_state(F&& f) const {
        std::lock_guard lock(state_mu_);
        return f(state_);
    }
    template <class F>
    auto with_state(F&& f) {
        std::lock_guard lock(state_mu_);
        return f(state_);
    }

    const std::filesystem::path& codex_home() const { return codex_home_; }
    const AppServerTimings& timings() const { return timings_; }
    const AppServerDeps& deps() const { return deps_; }
    std::shared_ptr<AppServerConnection> connection() const;

private:
    void supervisor_loop();
    void handle_exit_notice(const ExitNotice& notice);
    std::uint64_t current_generation() const;
    void send_exit_notice(ExitNotice notice);
    void emit(std::string_view name, nlohmann::json payload) const;
    // Waits up to d unless the service is stopping; false when it is.
    bool pause(std::chrono::milliseconds d);

    std::filesystem::path codex_home_;
    AppServerDeps deps_;
    AppServerTimings timings_;
    Intake intake_;

    mutable std::mutex conn_mu_;
    std::shared_ptr<AppServerConnection> conn_;
    std::mutex start_mu_;
    mutable std::mutex state_mu_;
    CodexServiceState state_;

    std::shared_ptr<Channel<ExitNotice>> exits_ = std::make_shared<Channel<ExitNotice>>();
    std::mutex stop_mu_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
    std::thread supervisor_;
    std::vector<std::thread> background_;
};

}  // namespace tarnlex::headless::codex
