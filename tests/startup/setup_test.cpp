/*
 * Checks how the application is brought up: the stage runner with made-up stages, the whole set-up
 * in a temporary home, and the forwarding of SSH host events. The set-up test puts hooks into a
 * SetupContext and lets them note which services SharedObjects already holds, which fixes the
 * order of registration. It then looks at the files, permissions and log left on disk. The last
 * test needs a usable sshd and follows a dropped connection from the pool to an event subscriber.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "database/database.h"
#include "helpers.h"
#include "ipc/diagnostics_state.h"
#include "ipc/shared_objects.h"
#include "project_task/runtime.h"
#include "mcp_host/endpoint_setup.h"
#include "mcp_host/endpoint_state.h"
#include "mcp_host/endpoint_task.h"
#include "providers/registry.h"
#include "pty/pty_backend.h"
#include "ssh/pool.h"
#include "startup/claude_changes.h"
#include "startup/setup.h"
#include "updater/download_state.h"
#include "support/sshd_fixture.h"
#include "ipc/events.h"
#include "support/temp_dir.h"

using namespace tarnlex;
using namespace tarnlex::startup;
using tarnlex::testing::read_file;
using tarnlex::testing::ScopedEnv;
using tarnlex::testing::TempDir;

TEST(StageRunner, RunsInOrderDegradesOnSoftFailureAndStopsOnFatal) {
    TempDir dir;
    ScopedEnv log_dir("TARNLEX_LOG_DIR", (dir / "logs").c_str());
    std::vector<int> ran;
    // n is captured by value because the returned stage runs after ok has returned; ran is shared
    // by reference so that every stage appends to one list.
    auto ok = [&](int n) { return [&ran, n](SetupContext&) -> StageResult { ran.push_back(n); return {}; }; };
    // Stage 2 fails softly, so stage 3 must still run; stage 4 is fatal, so stage 5 must not. The
    // list therefore ends as 1, 2, 3, 4, with "hard" as the error.
    std::vector<Stage> stages = {
        {1, "one", ok(1)},
        {2, "two", [&](SetupContext&) -> StageResult { ran.push_back(2); return degraded("soft"); }},
        {3, "three", ok(3)},
        {4, "four", [&](SetupContext&) -> StageResult { ran.push_back(4); return fatal("hard"); }},
        {5, "five", ok(5)},
    };
    SetupContext ctx;
    auto r = run_stages(stages, ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "hard");
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
    auto log = read_file(dir / "logs" / "tarnlex-startup.log");
    EXPECT_NE(log.find("[setup] 阶段 2 降级"), std::string::npos) << log;
    EXPECT_NE(log.find("[setup] 阶段 3 完成"), std::string::npos);
    EXPECT_NE(log.find("[setup] 阶段 4 失败（致命）"), std::string::npos);
    // A stage that was never started must leave no line at all in the log.
    EXPECT_EQ(log.find("阶段 5"), std::string::npos);
}

TEST(SetupApp, FreshHomeBecomesDefaultInstanceAndClaudesFolderWaitsForTheAnswer) {
    TempDir dir;
    ScopedEnv log_dir("TARNLEX_LOG_DIR", (dir / "logs").c_str());
    // The home, data and log folders all lie under the temporary folder, which keeps the set-up
    // away from the user's real files.
    ScopedEnv home("HOME", (dir / "home").c_str());
    ScopedEnv data("XDG_DATA_HOME", (dir / "data").c_str());
    ScopedEnv supervised("TARNLEX_SUPERVISED", nullptr);
    ScopedEnv pty_auto("TARNLEX_PTY_HOST_AUTO", nullptr);
    ScopedEnv pty_endpoint("TARNLEX_PTY_HOST_ENDPOINT", nullptr);
    ScopedEnv health("TARNLEX_MAINTHREAD_HEALTH_FILE", (dir / "health").c_str());
    // Without a session bus there is no keyring, so the install token goes to a file whose mode is
    // checked below.
    ScopedEnv no_keyring("DBUS_SESSION_BUS_ADDRESS", nullptr);
    ipc::SharedObjects shared;
    // Declared after shared and thus destroyed before it, so the registry that ctx points to
    // exists for the whole life of ctx.
    SetupContext ctx;
    ctx.args = {"tarnlex"};
    ctx.shared = &shared;
    ctx.health_interval = std::chrono::milliseconds(10);
    // Stays empty if the hook is not called, which the later check tells apart from a call with
    // false.
    std::optional<bool> repaired_numbered;  // stage 5 runs once the database is open
    ctx.repair_logins = [&](database::Database&, bool numbered) { repaired_numbered = numbered; };
    // Stage 7's services come up in their order: each hook sees what is registered before it.
    std::vector<std::string> stage7;
    // Takes a snapshot at the moment a hook runs: each flag says whether that service can already
    // be found. The order of the hooks and the state seen by each end up in one comparable list.
    auto note = [&](std::string hook) {
        stage7.push_back(fmt::format("{} registry={} pty={} diag={} tasks={} ssh={} updater={}", hook,
                                     shared.find<providers::registry::ProviderRegistry>() != nullptr,
                                     shared.find<pty::PtyBackend>() != nullptr, shared.find<ipc::DiagnosticsState>() != nullptr,
                                     shared.find<project_task::ProjectTaskRuntime>() != nullptr,
                                     shared.find<ssh::SshConnectionPool>() != nullptr,
                                     shared.find<updater::UpdaterDownloadState>() != nullptr));
    };
    ctx.restore_proxies = [&](database::Database&) { note("proxies"); };
    ctx.start_power_monitor = [&] { note("power"); };
    ctx.install_remote_access = [&](ipc::SharedObjects&, SetupContext& c) {
        EXPECT_EQ(&c, &ctx);
        note("remote");
    };
    ctx.start_agent_services = [&](ipc::SharedObjects&, SetupContext&) { note("agents"); };
    ctx.make_mcp_endpoint = [](SetupContext& c) { return mcp_host::make_endpoint_at_setup(c, nullptr); };
    // The usual umask would leave everything readable by every local user.
    const mode_t old_umask = ::umask(022);
    auto r = startup::setup_app(ctx);
    ::umask(old_umask);
    ASSERT_TRUE(r) << r.error();
    // Gives 0 when stat fails, so a missing file fails the comparison as well. Under the umask 022
    // a plainly created folder would show 0755 and a file 0644, so 0700 and 0600 can only come
    // from explicit permissions.
    auto mode_of = [](const std::filesystem::path& p) {
        struct stat st{};
        return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0u;
    };
    EXPECT_EQ(mode_of(dir / "data/com.vornesk.tauri"), 0700u);
    for (const char* file : {"sessions.db", "sessions.db-wal", "sessions.db-shm"})
        EXPECT_EQ(mode_of(dir / "data/com.vornesk.tauri" / file), 0600u) << file;
    ASSERT_TRUE(ctx.instance);
    EXPECT_FALSE(ctx.instance->identity.named);
    EXPECT_EQ(repaired_numbered, std::optional<bool>(false));
    // Proxies are restored before any of the noted services exists. The power monitor already
    // finds the registry, the pty backend, the diagnostics and the tasks; the agent services come
    // last and find the updater state too.
    EXPECT_EQ(stage7, (std::vector<std::string>{
                          "proxies registry=false pty=false diag=false tasks=false ssh=false updater=false",
                          "power registry=true pty=true diag=true tasks=true ssh=false updater=false",
                          // The gateway borrows the pool: it must be registered first.
                          "remote registry=true pty=true diag=true tasks=true ssh=true updater=false",
                          "agents registry=true pty=true diag=true tasks=true ssh=true updater=true",
                      }));
    EXPECT_EQ(ctx.data_dir, dir / "data/com.vornesk.tauri");
    ASSERT_TRUE(ctx.app_state);
    EXPECT_TRUE(ctx.app_state->instance_lock.held());
    EXPECT_EQ(ctx.app_state->db->path(), dir / "data/com.vornesk.tauri/sessions.db");
    EXPECT_EQ(ctx.app_state->tool_dirs.claude, dir / "home/.claude");
    // The shared registry must hand out the very object that ctx owns, not a second AppState; the
    // same holds for the SSH pool below.
    EXPECT_EQ(shared.find<startup::AppState>(), ctx.app_state.get());
    ASSERT_TRUE(shared.find<providers::registry::ProviderRegistry>());
    EXPECT_EQ(shared.find<providers::registry::ProviderRegistry>()->size(), 9u);
    EXPECT_TRUE(shared.find<pty::PtyBackend>());
    ASSERT_TRUE(ctx.app_state->ssh_pool);
    EXPECT_EQ(shared.find<ssh::SshConnectionPool>(), ctx.app_state->ssh_pool.get());
    EXPECT_FALSE(ctx.pty_rpc_mode);
    EXPECT_TRUE(std::filesystem::exists(dir / "data/com.vornesk.tauri/.secret_key"));
    // The MCP endpoint serves, and its file and token (no keyring here) are the user's alone.
    ASSERT_TRUE(shared.find<mcp_host::EndpointTask>());
    // The endpoint starts serving in the background, so this waits for it before the modes of its
    // files are read.
    EXPECT_TRUE(startup::testing::eventually([] { return mcp_host::runtime_status_snapshot().serving; }));
    EXPECT_EQ(mode_of(dir / "data/com.vornesk.tauri/mcp-rpc.json"), 0600u);
    EXPECT_EQ(mode_of(dir / "data/com.vornesk.tauri/.mcp-install-token"), 0600u);
    // The health writer runs because its variable is set; its first line comes after one interval.
    EXPECT_TRUE(startup::testing::eventually([&] { return std::filesystem::exists(dir / "health"); }));
    // Before the first-start answer, with the start-up repairs done, Claude Code's folder is not made.
    ctx.repair_threads.clear();
    EXPECT_FALSE(std::filesystem::exists(dir / "home/.claude"));
    // Once allowed, the hook is registered with the recorder it runs.
    ASSERT_TRUE(startup::answer_claude_changes(*ctx.app_state->db, ctx.app_state->tool_dirs.claude, true));
    EXPECT_TRUE(std::filesystem::exists(dir / "home/.claude/.tarnlex-claude-session-recorder.js"));
    EXPECT_NE(read_file(dir / "home/.claude/settings.json").find(".tarnlex-claude-session-recorder.js"), std::string::npos);
    auto log = read_file(dir / "logs" / "tarnlex-startup.log");
    // Only the presence of each line is checked, not the order.
    for (const char* line : {"setup 开始", "数据目录: ", "默认实例模式", "初始化数据库...", "用户主目录: ", "全局状态注册完成", "Provider Registry 初始化完成", "setup 完成"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST(SetupApp, HostEventsOfThePoolReachTheWindows) {
    tarnlex::testing::SshdFixture sshd;
    if (!sshd.skip_reason().empty()) GTEST_SKIP() << sshd.skip_reason();
    ssh::PoolTiming timing;
    // Short intervals, so that noticing the dropped session and reconnecting fit into the time
    // eventually() waits.
    timing.watch_interval = std::chrono::milliseconds(100);
    timing.reconnect_unit = std::chrono::milliseconds(20);
    ssh::SshConnectionPool pool(timing);
    // The forwarding and the subscription below are in place before the host connects, so no event
    // of this connection can be missed.
    startup::forward_host_events(pool);
    // Events may arrive on another thread than the test's, so both the callback and saw() take
    // this lock before touching seen. The lock and the list are declared before sub and so outlive
    // it.
    std::mutex mu;
    std::vector<std::string> seen;
    auto sub = ipc::subscribe([&](const ipc::Event& e) {
        // Other events are left out before the payload is read, because get<std::string>() throws
        // on a payload that is not a string.
        if (!e.name.starts_with("remote-host-")) return;
        std::lock_guard l(mu);
        seen.push_back(e.name + ":" + e.payload.get<std::string>());
    });
    ssh::ConnectRequest request;
    request.host_id = "h1";
    request.hostname = "127.0.0.1";
    request.port = sshd.port();
    request.username = sshd.user();
    request.auth = ssh::KeyAuth{sshd.client_key().string(), std::nullopt};
    request.accepted_fingerprint = sshd.host_fingerprint();
    ASSERT_TRUE(pool.connect_with_cancel(request));
    // Cuts the connection from the server's side, which the pool has to notice and repair by
    // itself.
    sshd.kill_sessions();
    auto saw = [&](const std::string& entry) {
        std::lock_guard l(mu);
        return std::find(seen.begin(), seen.end(), entry) != seen.end();
    };
    // Entries stay in the list, so a reconnection that happens before this wait ends is still
    // found by the next one.
    EXPECT_TRUE(startup::testing::eventually([&] { return saw("remote-host-disconnected:h1"); }));
    EXPECT_TRUE(startup::testing::eventually([&] { return saw("remote-host-reconnected:h1"); }));
}
