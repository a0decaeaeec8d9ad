/*
 * Keeps one Codex app-server child process connected and restarts it when it dies. A start
 * launches the client, gives its events to a pump thread, completes the handshake, then publishes
 * the connection and runs an event loop that turns batches into window events. When the process
 * exits, that loop sends a notice to the supervisor thread, which restarts with growing pauses and
 * gives up after three failures in a row. A generation number, raised on each successful start,
 * lets late batches and notices of an earlier process be ignored. start_mu_ serializes starts and
 * restarts, while conn_mu_, state_mu_ and stop_mu_ guard the connection, the state and the stop
 * flag for short steps.
 */
#include "headless/codex/service.h"

#include <algorithm>
#include <fmt/format.h>

#include "core/agent_tools.h"
#include "core/child_process.h"
#include "core/file_logs.h"
#include "core/home_dir.h"
#include "core/log.h"
#include "core/path_env.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "headless/codex/approvals.h"
#include "headless/codex/version.h"
#include "headless/launch.h"
#include "ipc/events.h"
#include "providers/codex/app_server_wire.h"
#include "providers/sqlite_tool_store.h"
#include "proxies/proxy_env.h"

namespace tarnlex::headless::codex {

using nlohmann::json;
using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kServiceLog = "tarnlex_lib::services::codex_app_server";

// Picks the largest fitting unit and pads the fraction with zeros: 1'234'567 microseconds give
// "1.234567s", and 1'005 give "1.005ms".
std::string uptime_text(Clock::duration d) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    if (us >= 1'000'000) return fmt::format("{}.{:06}s", us / 1'000'000, us % 1'000'000);
    if (us >= 1'000) return fmt::format("{}.{:03}ms", us / 1'000, us % 1'000);
    return fmt::format("{}µs", us);
}

// An empty string stands for a missing key, a value that is not a string and a v that is not an
// object, so callers cannot tell these apart.
std::string member_text(const json& v, const char* key) {
    auto it = v.is_object() ? v.find(key) : v.end();
    return v.is_object() && it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string_view visibility_name(ThreadVisibility v) {
    switch (v) {
    case ThreadVisibility::Foreground: return "foreground";
    case ThreadVisibility::BackgroundTab: return "backgroundTab";
    case ThreadVisibility::Minimized: return "minimized";
    case ThreadVisibility::Detached: return "detached";
    }
    // Reached only by a value outside the enumeration, which is treated as foreground.
    return "foreground";
}

// Compares against visibility_name, so the words are kept in one place and the two directions
// cannot drift apart. A visibility added to the enumeration must also join this list.
std::optional<ThreadVisibility> visibility_from_name(std::string_view word) {
    for (auto v : {ThreadVisibility::Foreground, ThreadVisibility::BackgroundTab, ThreadVisibility::Minimized, ThreadVisibility::Detached})
        if (visibility_name(v) == word) return v;
    return std::nullopt;
}

// A level outside 1 and 2 reads as foreground.
std::string_view level_name(int level) { return level == 1 ? "backgroundTab" : level == 2 ? "minimized" : "foreground"; }

// Reduces the threads to one pacing level: the lowest enumeration value wins, so the order of the
// enumerators matters. Without threads the result is 0.
int aggregate_visibility(const ThreadTable& threads) {
    if (threads.empty()) return 0;
    ThreadVisibility best = threads.front().second.visibility;
    for (const auto& [id, entry] : threads)
        if (static_cast<int>(entry.visibility) < static_cast<int>(best)) best = entry.visibility;
    // Detached has no pacing level of its own. If it is the best found, the result is 1, which
    // level_name calls backgroundTab.
    return best == ThreadVisibility::Detached ? 1 : static_cast<int>(best);
}

// Names the kind of answer a server request expects. For other methods the result is empty, and
// the windows receive a null approvalKind.
std::optional<std::string_view> approval_kind_of(std::string_view method) {
    if (method == "applyPatchApproval" || method == "execCommandApproval") return "reviewDecision";
    if (method == "item/commandExecution/requestApproval") return "commandExecutionDecision";
    if (method == "item/fileChange/requestApproval") return "fileChangeDecision";
    if (method == "item/permissions/requestApproval") return "permissionsGrant";
    return std::nullopt;
}

// Returns a copy of params with the override placed under "config", or nothing when it cannot be
// added. {"threadId":"t"} with key "k" and value 1 becomes {"threadId":"t","config":{"k":1}}.
std::optional<json> merge_config_override(const json& params, const ConfigOverride& o) {
    if (!params.is_object()) return std::nullopt;
    json out = params;
    // Indexing creates a missing member as null, so an absent and an explicit null config both
    // become an empty object.
    json& config = out["config"];
    if (config.is_null()) config = json::object();
    // A key that is already set wins over the override. The caller learns this from the empty
    // result and sends its plain parameters.
    if (!config.is_object() || config.contains(o.key)) return std::nullopt;
    config[o.key] = o.value;
    return out;
}

CodexAppServerService::CodexAppServerService(fs::path codex_home, AppServerDeps deps, AppServerTimings timings)
    : codex_home_(std::move(codex_home)), deps_(std::move(deps)), timings_(timings) {
    // emit is later called without a check, so an empty one is filled here. custom_path and
    // proxy_env may stay empty, as their callers test them.
    if (!deps_.emit) deps_.emit = [](std::string_view name, json payload) { ipc::emit(name, std::move(payload)); };
    if (deps_.app_version.empty()) deps_.app_version = std::string(core::kVersion);
    install_approval_intake(*this);
}

CodexAppServerService::~CodexAppServerService() {
    // The stop must come before the joins: it ends the waits in both kinds of thread, which would
    // otherwise keep the joins blocked.
    shutdown_on_exit();
    if (supervisor_.joinable()) supervisor_.join();
    for (auto& t : background_)
        if (t.joinable()) t.join();
}

AppServerDeps CodexAppServerService::database_deps(std::shared_ptr<database::Database> db) {
    AppServerDeps deps;
    // The callbacks hold their own reference to the database, so it lives as long as they do.
    deps.custom_path = [db]() -> std::optional<std::string> {
        providers::SqliteToolStore store(db);
        auto custom = store.get_tool_custom_path(std::string(core::kCodex));
        // A failed lookup and a tool without a custom path are treated alike: no path is given.
        if (!custom || !*custom) return std::nullopt;
        return **custom;
    };
    deps.proxy_env = [db] { return proxies::tool_launch_proxy_env(*db, core::kCodex); };
    // Moved last, because the callbacks above copy db.
    deps.db = std::move(db);
    return deps;
}

void CodexAppServerService::start_background() {
    // A second call does nothing, so there is one supervisor and one sweep.
    if (supervisor_.joinable()) return;
    supervisor_ = std::thread([this] { supervisor_loop(); });
    // The approval sweep: requests nobody answered are answered for the user.
    background_.emplace_back([this] {
        // The first sweep runs at once, and the next follow after sweep_tick until pause reports
        // the stop.
        do sweep_pending_once(*this, Clock::now());
        while (pause(timings_.sweep_tick));
    });
}

// Returns true when the full time has passed and false once the service is stopping. If it is
// stopping already, the wait ends at once.
bool CodexAppServerService::pause(std::chrono::milliseconds d) {
    std::unique_lock lock(stop_mu_);
    return !stop_cv_.wait_for(lock, d, [&] { return stopping_; });
}

void CodexAppServerService::shutdown_on_exit() {
    {
        std::lock_guard lock(stop_mu_);
        // Set before the wake-up and before the connection is taken, so woken threads see the
        // flag, and a start that checks it afterwards gives up.
        stopping_ = true;
    }
    stop_cv_.notify_all();
    // Closing the exit channel ends supervisor_loop.
    exits_->close();
    std::shared_ptr<AppServerConnection> taken;
    {
        std::lock_guard lock(conn_mu_);
        // The connection is moved out under the lock and killed outside it, so callers of
        // connection() do not wait for the kill. A second call finds nothing to do.
        taken = std::move(conn_);
    }
    if (!taken) return;
    core::log::info(kServiceLog, "[codex-appserver] 应用退出，收掉 app-server（pid={}）", taken->pid);
    (void)taken->client->kill();
}

void CodexAppServerService::emit(std::string_view name, json payload) const { deps_.emit(name, std::move(payload)); }

// The returned reference keeps the connection usable for the caller even if another thread
// replaces or drops it meanwhile.
std::shared_ptr<AppServerConnection> CodexAppServerService::connection() const {
    std::lock_guard lock(conn_mu_);
    return conn_;
}

std::uint64_t CodexAppServerService::current_generation() const {
    std::lock_guard lock(state_mu_);
    return state_.generation;
}

// Tests that a connection is present, not that its process is alive; ensure_connected checks that.
Fallible<std::shared_ptr<AppServerClient>> CodexAppServerService::connected_client() const {
    auto c = connection();
    if (!c) return std::unexpected(core::say("headless.codex_not_connected", "codex app-server 未连接"));
    return c->client;
}

// Starts the process if it is not running. The first check avoids the start lock in the usual
// case.
Fallible<void> CodexAppServerService::ensure_connected() {
    auto live = [&] {
        auto c = connection();
        return c && c->client->is_alive();
    };
    if (live()) return {};
    // Once the service has given up, requests do not start the process again. restart() clears the
    // reason.
    if (auto reason = with_state([](CodexServiceState& s) { return s.stop_reason; }))
        return std::unexpected(core::say("headless.codex_stopped", "codex app-server 已停止重试（{reason}）。修好后点「重启」再试。", {*reason}));
    std::lock_guard start(start_mu_);
    // Checked again because another thread may have connected while this one waited for start_mu_.
    if (live()) return {};
    return spawn_and_initialize();
}

// Connects on demand before sending. Failures to start and failures of the request both reach the
// caller as display text.
Fallible<json> CodexAppServerService::request(const std::string& method, const json& params, std::chrono::milliseconds timeout) {
    TRY(ensure_connected());
    auto client = TRY(connected_client());
    auto r = client->send_request(method, params, timeout);
    if (!r) return std::unexpected(r.error().display());
    return std::move(*r);
}

// Counts a failed start, publishes the new status and returns the text for the caller. It locks
// state_mu_ itself, so the caller must not hold it.
std::string CodexAppServerService::record_start_failure(const std::string& failure) {
    bool stopped_now = false;
    {
        std::lock_guard lock(state_mu_);
        if (state_.consecutive_failures < UINT32_MAX) ++state_.consecutive_failures;
        state_.last_error = failure;
        // The third failure in a row sets the stop reason, and that call returns the "gave up"
        // text. The first and second return the plain "failed to start" text. A reason already set
        // is kept.
        if (state_.consecutive_failures >= 3 && !state_.stop_reason) {
            state_.stop_reason = core::say("headless.codex_failed_times", "连续 {count} 次启动失败：{reason}",
                                           {std::to_string(state_.consecutive_failures), failure});
            stopped_now = true;
        }
    }
    core::log::error(kServiceLog, "[codex-appserver] 启动失败: {}", failure);
    // The status is built from the state again, so it is sent after the lock above has been
    // released.
    emit_status();
    return stopped_now ? core::say("headless.codex_gave_up", "codex app-server 连续启动失败，已停止重试：{reason}", {failure})
                       : core::say("headless.codex_unstarted", "codex app-server 启动失败：{reason}", {failure});
}

// Performs one complete start. The caller must hold start_mu_, as ensure_connected, restart and
// handle_exit_notice do, or two processes could be started side by side. The connection becomes
// visible only after the handshake has succeeded.
Fallible<void> CodexAppServerService::spawn_and_initialize() {
    {
        // Nothing is started once the application is on its way out.
        std::lock_guard lock(stop_mu_);
        // Stopping is not a failed start, so it does not count towards the limit of three.
        if (stopping_) return std::unexpected(core::say("headless.codex_not_connected", "codex app-server 未连接"));
    }
    bool custom_missing = false;
    const auto custom = deps_.custom_path ? deps_.custom_path() : std::nullopt;
    const auto exe = providers::codex::find_codex(custom, &custom_missing);
    if (custom_missing) core::log::warn(kServiceLog, "[codex-appserver] 自定义 codex 路径不存在，回退到 PATH 探测: {}", *custom);
    if (!exe) return std::unexpected(record_start_failure(
                   core::say("headless.no_codex", "找不到 codex。请先安装 Codex CLI（npm i -g @openai/codex），或在设置里指定它的绝对路径。")));
    const std::string path_value = core::fix_path_env();
    // Searched on the same PATH the child receives, so the log shows which node that PATH leads
    // to. The result is used for nothing else.
    const auto node = core::find_in_path("node", path_value);
    core::log::info(kServiceLog, "[codex-appserver] 可执行文件解析：{}（同一份 PATH 下 node={}）", exe->string(),
                    node ? node->string() : std::string("未找到"));

    std::error_code ec;
    // A failure here is only logged. The start goes on, and the working directory then falls back
    // to the user's home if this one does not exist.
    fs::create_directories(codex_home_, ec);
    if (ec)
        core::log::warn(kServiceLog, "[codex-appserver] 创建 CODEX_HOME 失败（{}）：{} —— 继续启动，由 codex 自己报错",
                        codex_home_.string(), ec.message());

    ClientConfig config;
    config.program = exe->string();
    config.args = {"app-server", "--stdio"};
    config.env["CODEX_HOME"] = codex_home_.string();
    config.env["PATH"] = path_value;
    if (fs::is_directory(codex_home_, ec)) config.cwd = codex_home_.string();
    else if (auto home = core::home_dir(); home && fs::is_directory(*home, ec)) config.cwd = home->string();
    if (config.cwd) core::log::info(kServiceLog, "[codex-appserver] 工作目录：{}", *config.cwd);
    else core::log::warn(kServiceLog, "[codex-appserver] 定不出工作目录，只能继承父进程的");
    const core::EnvMap proxy = deps_.proxy_env ? deps_.proxy_env() : core::EnvMap{};
    // The fingerprint is logged and shown: proxy URLs lose their user and password first.
    const std::string fingerprint = proxy_fingerprint(proxy);
    // Added after CODEX_HOME and PATH, so a proxy variable with the same name would replace them.
    for (const auto& [k, v] : proxy) config.env[k] = v;
    core::log::info(kServiceLog, "[codex-appserver] 代理注入：{}",
                    fingerprint.empty() ? std::string("直连（判定为不走代理）") : fmt::format("{} 个键，指纹={}", proxy.size(), fingerprint));
    config.identity = {"tarnlex", std::string("Tarnlex"), deps_.app_version, true};
    config.request_timeout = timings_.request_timeout;
    config.server_request_timeout = timings_.server_request_timeout;
    config.exit_code_wait = timings_.exit_code_wait;
    config.kill_wait = timings_.kill_wait;

    auto started = AppServerClient::start(config);
    if (!started) return std::unexpected(record_start_failure(started.error().display()));
    auto client = std::move(*started);

    PumpConfig pump_config;
    pump_config.flush_interval = timings_.flush_interval;
    pump_config.drain_wait = timings_.drain_wait;
    auto settings = std::make_shared<PumpSettings>(pump_config);
    auto stats = std::make_shared<SharedPumpStats>();
    auto batches = std::make_shared<BatchQueue>(1, pump_config.batch_queue);
    // The pump runs before the handshake so that events arriving during it are taken up. The
    // thread is detached and shares ownership of all it uses, so it can finish after this function
    // or the service is gone.
    std::thread(run_pump, client->events(), batches, settings, stats).detach();

    auto hello = client->request("initialize", providers::codex::initialize_params(config.identity));
    std::optional<ClientError> failed;
    // Both halves of the handshake must succeed: the answer to "initialize" and the sending of
    // "initialized". Either error takes the same failure path.
    if (!hello) failed = hello.error();
    else if (auto sent = client->notify("initialized", std::nullopt); !sent) failed = sent.error();
    if (failed) {
        (void)client->shutdown(timings_.handshake_grace);
        // Why Codex refused is often only on its stderr, which may still be in flight.
        const auto tail = client->final_stderr_tail();
        const std::string text = tail.empty() ? failed->display() : failed->display() + "；stderr: " + join_lines(tail, " | ");
        return std::unexpected(record_start_failure(text));
    }

    auto conn = std::make_shared<AppServerConnection>();
    conn->program = config.program;
    conn->args = config.args;
    conn->user_agent = member_text(*hello, "userAgent");
    const auto version = check_version(conn->user_agent);
    conn->version_note = version.text;
    conn->version_alert = version.older();
    conn->codex_home_effective = member_text(*hello, "codexHome");
    // A reply without codexHome leaves an empty string here, which is also logged as a difference.
    if (conn->codex_home_effective != codex_home_.string())
        core::log::warn(kServiceLog, "[codex-appserver] CODEX_HOME 注入值与服务端生效值不一致：注入={} 生效={}", codex_home_.string(),
                        conn->codex_home_effective);
    conn->proxy_fingerprint = fingerprint;
    conn->started = Clock::now();
    conn->client = client;
    conn->pump_settings = settings;
    conn->pump_stats = stats;
    conn->pid = client->pid();

    {
        std::lock_guard lock(stop_mu_);
        // The stop may have come during the handshake. shutdown_on_exit could not find this
        // client, as conn_ did not hold it yet, so it is killed here.
        if (stopping_) {
            (void)client->kill();
            return std::unexpected(core::say("headless.codex_not_connected", "codex app-server 未连接"));
        }
    }
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(state_mu_);
        // From here on batches and exit notices of earlier processes no longer match. The failure
        // count is left as it is, so a process that starts well but dies soon still moves towards
        // the limit.
        generation = ++state_.generation;
        state_.last_error.reset();
        state_.stop_reason.reset();
        // Fresh pump settings begin at level 0, so the level the known threads call for is set
        // now.
        settings->set_level(aggregate_visibility(state_.threads));
    }
    {
        std::lock_guard lock(conn_mu_);
        conn_ = conn;
    }
    core::log::info(kServiceLog, "[codex-appserver] 已连接：pid={} program={} codexHome={} proxy={}", conn->pid, conn->program,
                    conn->codex_home_effective, fingerprint.empty() ? "直连" : "已注入");
    // Started after the generation was raised, since handle_batch would refuse the first batch
    // otherwise. The weak pointer keeps this detached thread from holding the service alive.
    std::thread(run_event_loop, weak_from_this(), batches, generation).detach();
    emit_status();
    return {};
}

// Asks the new process to resume each known thread. A thread that cannot be resumed is removed
// from the table.
void CodexAppServerService::resume_threads_after_restart() {
    // The entries are copied out first, because the requests below take time and change the same
    // table.
    auto entries = with_state([](CodexServiceState& s) {
        std::vector<std::pair<std::string, std::optional<ConfigOverride>>> out;
        for (const auto& [id, e] : s.threads) out.emplace_back(id, e.config_override);
        return out;
    });
    auto client = connected_client();
    if (entries.empty() || !client) return;
    for (const auto& [id, override_] : entries) {
        const json plain = {{"threadId", id}};
        ClientResult<json> r = std::unexpected(ClientError{});
        std::optional<json> merged = override_ ? merge_config_override(plain, *override_) : std::nullopt;
        if (merged) {
            r = (*client)->request("thread/resume", *merged);
            // An RPC error means the server answered and refused, so the override is dropped and
            // the thread tried once more without it. Other errors are not retried.
            if (!r && r.error().kind == ClientError::Kind::Rpc) {
                with_state([&](CodexServiceState& s) {
                    for (auto& [tid, e] : s.threads)
                        if (tid == id) e.config_override.reset();
                });
                r = (*client)->request("thread/resume", plain);
            }
        } else {
            // Used without an override, and also when it could not be merged.
            r = (*client)->request("thread/resume", plain);
        }
        if (r) {
            core::log::info(kServiceLog, "[codex-appserver] 重启后已恢复线程 {}", id);
            continue;
        }
        core::log::warn(kServiceLog, "[codex-appserver] 重启后恢复线程 {} 失败: {}", id, r.error().display());
        with_state([&](CodexServiceState& s) {
            std::erase_if(s.threads, [&](const auto& t) { return t.first == id; });
        });
    }
}

// Replaces the process on request and clears an earlier decision to give up. Holding start_mu_
// throughout makes the supervisor wait, and after a successful start the old process's exit notice
// carries an outdated generation and is ignored.
Fallible<AppServerStatus> CodexAppServerService::restart() {
    std::lock_guard start(start_mu_);
    std::shared_ptr<AppServerConnection> old;
    {
        std::lock_guard lock(conn_mu_);
        old = std::move(conn_);
    }
    if (old) {
        if (auto r = old->client->shutdown(timings_.restart_grace); !r)
            core::log::warn(kServiceLog, "[codex-appserver] 关闭旧连接时出错（忽略）: {}", r.error().display());
    }
    with_state([](CodexServiceState& s) {
        s.stop_reason.reset();
        s.consecutive_failures = 0;
        s.last_error.reset();
        // These requests came from the old process, and the new one does not know their ids.
        s.pending.clear();
    });
    TRY(spawn_and_initialize());
    resume_threads_after_restart();
    return status_snapshot();
}

void CodexAppServerService::supervisor_loop() {
    // Blocks until a notice arrives and ends when shutdown_on_exit closes the channel.
    ExitNotice notice;
    while (exits_->receive(notice) == Channel<ExitNotice>::Pop::Item) handle_exit_notice(notice);
}

// Handles the death of the current process and tries to bring it back. start_mu_ stays held during
// the pauses too, so requests that need a connection wait for the outcome. shutdown_on_exit does
// not take that lock and can interrupt a pause.
void CodexAppServerService::handle_exit_notice(const ExitNotice& notice) {
    std::lock_guard start(start_mu_);
    // A newer process is already in place, so this notice has nothing left to repair.
    if (notice.generation != current_generation()) return;
    std::shared_ptr<AppServerConnection> dead;
    {
        std::lock_guard lock(conn_mu_);
        dead = std::move(conn_);
    }
    // Without a connection the uptime is zero, which counts as a quick death for any positive
    // quick_death.
    const auto uptime = dead ? Clock::now() - dead->started : Clock::duration::zero();
    const auto tail = dead ? dead->client->stderr_tail() : std::vector<std::string>{};
    const bool quick = uptime < timings_.quick_death;
    core::log::warn(kServiceLog, "[codex-appserver] 子进程退出（code={}，存活 {}{}）{}", optional_code(notice.code), uptime_text(uptime),
                    quick ? "，判定为起来就死" : "", tail.empty() ? "" : "，最近 stderr: " + join_lines(tail, " | "));
    dead.reset();
    with_state([&](CodexServiceState& s) {
        s.pending.clear();
        s.last_error = fmt::format("app-server 退出（code={}）", optional_code(notice.code));
        // A process that dies quickly counts as a failed start, while one that ran long enough
        // sets the count back to 0.
        if (quick) s.consecutive_failures = s.consecutive_failures < UINT32_MAX ? s.consecutive_failures + 1 : s.consecutive_failures;
        else s.consecutive_failures = 0;
    });
    emit_status();
    for (;;) {
        const std::uint32_t n = with_state([](CodexServiceState& s) { return s.consecutive_failures; });
        if (n >= 3) {
            core::log::error(kServiceLog, "[codex-appserver] 连续 {} 次启动失败/起来就死，停止重试", n);
            with_state([&](CodexServiceState& s) {
                // A failed start may already have recorded its own reason, which is kept. After
                // quick deaths there is none, because each successful start cleared it.
                if (!s.stop_reason)
                    s.stop_reason = core::say("headless.codex_unsteady", "连续 {count} 次启动后未能稳定运行：{reason}",
                                              {std::to_string(n), s.last_error.value_or(core::say("headless.no_detail", "无更多信息"))});
            });
            break;
        }
        // The pause grows with the failures: after a long run it is 1, 2 and then 3 times
        // restart_backoff if the starts keep failing, and the next round gives up. An interrupted
        // pause means the service is stopping.
        if (!pause(timings_.restart_backoff * (n + 1))) break;
        // A failed start raises the count itself, so the next round sees it.
        if (auto r = spawn_and_initialize(); !r) {
            core::log::warn(kServiceLog, "[codex-appserver] 自动重启失败: {}", r.error());
            continue;
        }
        with_state([](CodexServiceState& s) {
            // Counts automatic restarts; restart() leaves this number alone.
            if (s.restarts < UINT32_MAX) ++s.restarts;
        });
        resume_threads_after_restart();
        break;
    }
    emit_status();
}

void CodexAppServerService::send_exit_notice(ExitNotice notice) {
    if (!exits_->send(notice))
        core::log::error(kServiceLog, "[codex-appserver] supervisor 已停止，无法自动恢复（generation={}）", notice.generation);
}

void CodexAppServerService::record_pending(const RequestId& id, const std::string& method, const json& params) {
    // The time of arrival gives the age and the order of the rows in the status. A repeated id
    // replaces the earlier entry.
    with_state([&](CodexServiceState& s) { s.pending[id] = PendingServerRequest{method, params, Clock::now()}; });
}

// Returns copies, since another thread may remove the entry as soon as the state is released.
std::optional<std::pair<std::string, json>> CodexAppServerService::find_pending_request(const RequestId& id) const {
    return with_state([&](const CodexServiceState& s) -> std::optional<std::pair<std::string, json>> {
        auto it = s.pending.find(id);
        if (it == s.pending.end()) return std::nullopt;
        return std::pair{it->second.method, it->second.params};
    });
}

void CodexAppServerService::take_pending_request(const RequestId& id) {
    // Erasing an unknown id does nothing, so a request may be taken twice.
    with_state([&](CodexServiceState& s) { s.pending.erase(id); });
}

void CodexAppServerService::apply_level(int level) const {
    // Without a connection the level is not stored: the next start works it out from the threads.
    if (auto c = connection()) c->pump_settings->set_level(level);
}

void CodexAppServerService::run_event_loop(std::weak_ptr<CodexAppServerService> service, std::shared_ptr<BatchQueue> batches,
                                           std::uint64_t generation) {
    for (;;) {
        PumpBatch batch;
        const auto got = batches->receive(batch);
        // The service is locked after the wait and let go at the end of the round, so a loop
        // waiting for batches does not keep it alive.
        auto self = service.lock();
        if (!self) break;
        if (got == BatchQueue::Pop::Closed) {
            // The queue closed before a batch reported the exit, so the exit code is unknown. The
            // supervisor is told only if this is still the current process.
            if (self->current_generation() == generation) self->send_exit_notice({generation, std::nullopt});
            break;
        }
        if (!self->handle_batch(std::move(batch), generation)) break;
    }
    batches->receiver_done();
}

// Turns one batch into one window event. The result tells the event loop whether to go on: it is
// false for an outdated generation, while stopping and after the process has exited.
bool CodexAppServerService::handle_batch(PumpBatch&& batch, std::uint64_t generation) {
    if (current_generation() != generation) return false;
    {
        // After the exit hook nothing more reaches the windows.
        std::lock_guard lock(stop_mu_);
        if (stopping_) return false;
    }
    json items = json::array();
    // The outer optional tells whether an exit was seen, the inner one whether its code is known.
    std::optional<std::optional<int>> exited;
    for (auto& item : batch.items) {
        if (auto* chunk = std::get_if<DeltaChunk>(&item)) {
            items.push_back({{"type", "delta"}, {"chunk", chunk->to_json()}});
            continue;
        }
        auto& e = std::get<ClientEvent>(item);
        switch (e.kind) {
        case ClientEvent::Kind::Notification:
            items.push_back({{"type", "notification"}, {"method", e.method}, {"params", e.params.value_or(nullptr)}});
            break;
        case ClientEvent::Kind::ServerRequest: {
            const json params = e.params.value_or(nullptr);
            // The intake sees the request before the windows do, and its decision travels with the
            // item.
            json decision = intake_(*this, e.id, e.method, params);
            const auto kind = approval_kind_of(e.method);
            items.push_back({{"type", "request"},
                             {"id", e.id.to_json()},
                             {"method", e.method},
                             {"params", params},
                             {"approvalKind", kind ? json(*kind) : json(nullptr)},
                             {"autoDecision", std::move(decision)}});
            break;
        }
        case ClientEvent::Kind::ReverseTimedOut:
            // The client no longer waits for an answer, so the request must leave the pending list
            // as well.
            take_pending_request(e.id);
            items.push_back({{"type", "reverseTimedOut"}, {"id", e.id.to_json()}, {"method", e.method}});
            break;
        case ClientEvent::Kind::Stderr: items.push_back({{"type", "stderr"}, {"line", e.text}}); break;
        case ClientEvent::Kind::Unrecognized: items.push_back({{"type", "unrecognized"}, {"raw", e.text}}); break;
        case ClientEvent::Kind::Exited:
            // The loop goes on, so items behind the exit in the same batch still reach the
            // windows.
            exited = e.code;
            items.push_back({{"type", "exited"}, {"code", e.code ? json(*e.code) : json(nullptr)}});
            break;
        }
    }
    // A failure to emit is caught here because the exit notice below must still be sent, or the
    // process would not be restarted.
    try {
        emit("codex-appserver:batch", {{"generation", generation}, {"seq", batch.seq}, {"items", std::move(items)}});
    } catch (const std::exception& ex) {
        core::log::warn(kServiceLog, "[codex-appserver] 推送批次事件失败: {}", ex.what());
    }
    if (!exited) return true;
    // Sent after the batch, so the process's last output is emitted before the supervisor hears of
    // the exit.
    send_exit_notice({generation, *exited});
    return false;
}

ordered_json to_json(const AppServerStatus& status) { return core::record_json(status); }
core::RecordType record_type(const AppServerStatus*) { return core::record_type_of<AppServerStatus>("AppServerStatus"); }

// Builds the status from copies of the connection and the state, taken one after the other. A dead
// process whose connection is still held keeps its details here, with running set to false.
AppServerStatus CodexAppServerService::status_snapshot() const {
    AppServerStatus out;
    auto conn = connection();
    const bool running = conn && conn->client->is_alive();
    // The whole state is copied, so the sorting and JSON work below does not hold up other
    // threads.
    std::optional<CodexServiceState> state = with_state([](const CodexServiceState& s) { return std::optional(s); });
    const std::string current = proxy_fingerprint(deps_.proxy_env ? deps_.proxy_env() : core::EnvMap{});
    out.running = running;
    out.degraded = state->stop_reason.has_value();
    out.degraded_reason = state->stop_reason;
    out.codex_home_requested = codex_home_.string();
    out.proxy_fingerprint_current = current;
    if (conn) {
        out.pid = conn->pid;
        out.program = conn->program;
        out.args = conn->args;
        out.proxy_fingerprint = conn->proxy_fingerprint;
        // Stale means the running process was started with proxy settings that differ from the
        // present ones. A process started without a proxy has an empty fingerprint and is not
        // reported as stale.
        out.proxy_stale = running && !conn->proxy_fingerprint.empty() && conn->proxy_fingerprint != current;
        out.codex_home_effective = conn->codex_home_effective;
        out.user_agent = conn->user_agent;
        out.version_note = conn->version_note;
        out.version_alert = conn->version_alert;
        out.stats = conn->pump_stats->read();
        out.stderr_tail = conn->client->stderr_tail();
    }
    out.generation = state->generation;
    out.restarts = state->restarts;
    out.consecutive_failures = state->consecutive_failures;
    out.last_error = state->last_error;
    auto threads = state->threads;
    std::sort(threads.begin(), threads.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [id, e] : threads) out.threads.push_back({id, std::string(visibility_name(e.visibility))});
    const auto now = Clock::now();
    // The pointers refer to the local copy of the state, which stays unchanged until the rows are
    // built.
    std::vector<std::pair<const RequestId*, const PendingServerRequest*>> pending;
    for (const auto& [id, p] : state->pending) pending.emplace_back(&id, &p);
    // The oldest request comes first; equal times keep the order of the container.
    std::stable_sort(pending.begin(), pending.end(), [](const auto& a, const auto& b) { return a.second->received_at < b.second->received_at; });
    for (const auto& [id, p] : pending) {
        PendingReverseRow row;
        // The first of the two keys that holds a non-empty string names the thread. If neither
        // does, the row has no thread id.
        for (const char* key : {"threadId", "conversationId"}) {
            const std::string t = member_text(p->params, key);
            if (!t.empty()) {
                row.thread_id = t;
                break;
            }
        }
        const auto kind = approval_kind_of(p->method);
        row.id = core::ForeignJson{id->to_json()};
        row.method = p->method;
        row.age_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - p->received_at).count();
        if (kind) row.approval_kind = std::string(*kind);
        row.params = core::ForeignJson{p->params};
        out.pending_reverse.push_back(std::move(row));
    }
    out.reverse_timeout_ms = static_cast<std::uint64_t>(timings_.user_answer_wait.count());
    out.visibility = level_name(aggregate_visibility(state->threads));
    return out;
}

// Errors are logged and not passed on, because this is called in the middle of starts and restarts
// that must not fail over a status message.
void CodexAppServerService::emit_status() const {
    try {
        emit("codex-appserver:status", json(to_json(status_snapshot())));
    } catch (const std::exception& ex) {
        core::log::warn(kServiceLog, "[codex-appserver] 推送状态事件失败: {}", ex.what());
    }
}

}  // namespace tarnlex::headless::codex
