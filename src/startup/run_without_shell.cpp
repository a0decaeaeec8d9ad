/*
 * Starts logging and runs the application's set-up, then ends with code 1, since there is no
 * desktop shell to run.
 */
#include <cstdio>
#include <fmt/format.h>
#include <fstream>

#include "core/crash_hook.h"
#include "core/file_logs.h"
#include "core/log.h"
#include "ipc/dispatcher.h"
#include "startup/env.h"
#include "startup/setup.h"
#include "startup/startup.h"

namespace tarnlex::startup {

int run_without_shell(int argc, char** argv) {
    lib::install_crash_hook();
    lib::rotate_startup_log();
    log::init_file(lib::log_dir());
    lib::startup_log("=== Tarnlex 启动 ===");
    lib::startup_log(fmt::format("版本: {}", lib::kVersion));
    ipc::Dispatcher dispatcher;
    SetupContext ctx;
    // ctx only points at the dispatcher's shared objects, so the dispatcher has to outlive the
    // set-up.
    ctx.shared = &dispatcher.shared();
    for (int i = 0; i < argc; ++i) ctx.args.emplace_back(argv[i]);
    // A failed set-up returns before the shutdown flag is written, so although both ends return 1,
    // only the later one is marked as graceful.
    if (auto r = lib::setup_app(ctx); !r) {
        lib::startup_log(fmt::format("应用启动失败: {}", r.error().display()));
        std::fprintf(stderr, "%s\n", r.error().display().c_str());
        return 1;
    }
    std::fputs("[tarnlex] the desktop shell is not built yet\n", stderr);
    // Not a crash: a supervising watchdog has nothing to restart.
    if (auto flag = startup::env_text("TARNLEX_MAIN_SHUTDOWN_FLAG"); flag && !startup::trim(*flag).empty()) {
        std::ofstream out(*flag, std::ios::binary | std::ios::trunc);
        out << "graceful-exit";
    }
    return 1;
}

}  // namespace tarnlex::startup
