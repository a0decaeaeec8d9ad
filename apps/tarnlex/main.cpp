#include <cstdio>

#include "core/crash_hook.h"
#include "core/file_logs.h"
#include "core/log.h"

int main() {
    tarnlex::lib::install_crash_hook();
    tarnlex::lib::rotate_startup_log();
    tarnlex::log::init_file(tarnlex::lib::log_dir());
    tarnlex::lib::startup_log("=== Tarnlex 启动 ===");
    std::fputs("[tarnlex] the desktop shell is not built yet\n", stderr);
    return 1;
}
