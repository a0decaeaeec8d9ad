#include <cstdlib>
#include <fmt/format.h>
#include <thread>
#include <unistd.h>

#include "core/child_env.h"
#include "core/current_exe.h"
#include "core/file_logs.h"
#include "core/home_dir.h"
#include "core/long_lived_child.h"
#include "startup/env.h"
#include "startup/limits.h"
#include "startup/startup.h"

namespace fs = std::filesystem;

namespace tarnlex::startup {
namespace {

constexpr const char* kWatchdogName = "tarnlex-watchdog";
constexpr const char* kPtyHostName = "tarnlex-pty-host";

bool exists_quietly(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec) && !ec;
}

}  // namespace

EntryVerdict hand_over_or_not(const EntryContext& ctx) {
    if (env_is_set("TARNLEX_NO_WATCHDOG")) return EntryVerdict::RunHere;
    // Without this check a supervised application would start a watchdog of its own, and that one
    // another application, without end.
    if (env_is_set("TARNLEX_SUPERVISED")) return EntryVerdict::RunHere;
    if (!ctx.exe_path || !ctx.exe_path->has_parent_path()) return EntryVerdict::RunHere;
    const fs::path dir = ctx.exe_path->parent_path();
    const fs::path watchdog = dir / kWatchdogName;
    const fs::path pty_host = dir / kPtyHostName;
    if (!exists_quietly(watchdog) || !exists_quietly(pty_host)) return EntryVerdict::RunHere;

    core::Command cmd;
    cmd.program = watchdog.string();
    // For the arguments "--instance 2" the command line ends in "-- --instance 2"; the separator
    // keeps them apart from the watchdog's own options.
    cmd.args = {"--main", ctx.exe_path->string(), "--pty-host", pty_host.string(), "--dump-dir",
                core::ensure_log_dir().string()};
    // The supervised application must come back with the same arguments (--instance above all).
    if (!ctx.args.empty()) {
        cmd.args.push_back("--");
        cmd.args.insert(cmd.args.end(), ctx.args.begin(), ctx.args.end());
    }
    std::error_code ec;
    cmd.cwd = (ctx.home && fs::is_directory(*ctx.home, ec)) ? *ctx.home : dir;
    auto pid = core::spawn_long_lived(cmd, core::LongLivedOptions{.new_session = true, .inherit_stdio = true});
    if (!pid) return EntryVerdict::RunHere;

    std::this_thread::sleep_for(limits::kWatchdogProbeDelay);
    auto status = core::try_wait(*pid);
    if (!status) {
        core::startup_log(fmt::format("[watchdog] try_wait 失败（{}）→ 保守起见本进程自己启动", status.error()));
        return EntryVerdict::RunHere;
    }
    // A set status means that the watchdog has already ended within the probe delay; an empty one
    // means that it is still running, the only result that leads to a handover.
    if (*status) {
        core::startup_log(fmt::format("[watchdog] 秒退（{}），判定不兼容 → 本进程不交接、自己启动", (*status)->display()));
        return EntryVerdict::RunHere;
    }
    core::startup_log("[watchdog] 存活确认通过 → 交接，本进程退出");
    return EntryVerdict::HandedOver;
}

// Children started from here on must not inherit the supervision variables, or they could take
// themselves for the supervised process.
void forget_supervision_for_children() {
    for (const char* name : kSupervisionVars) core::remove_child_env_var(name);
}

int process_entry(int argc, char** argv, const RunFn& run) {
    EntryContext ctx;
    ctx.exe_path = core::current_exe();
    for (int i = 1; i < argc; ++i) ctx.args.emplace_back(argv[i]);
    ctx.home = core::home_dir();
    if (hand_over_or_not(ctx) == EntryVerdict::HandedOver) return 0;
    forget_supervision_for_children();
    return run(argc, argv);
}

}  // namespace tarnlex::startup
