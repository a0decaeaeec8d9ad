/*
 * Reports a failed start and ends it. Both log calls come before the error box, whose text names
 * the two log files, and stderr gets the bare error last. end_failed_start makes that report
 * first, then writes the graceful-exit flag and returns 1.
 */
#include "shell/build_failure.h"

#include <cstdio>
#include <filesystem>
#include <fmt/format.h>

#include "core/file_logs.h"
#include "platform/message_box.h"
#include "shell/exit_hook.h"


namespace tarnlex::shell {

void report_build_failure(const std::string& error) {
    core::startup_log(fmt::format("应用启动失败: {}", error));
    auto dir = core::ensure_log_dir();
    auto panic_log = dir / "tarnlex-panic.log";
    core::append_log_line(panic_log, fmt::format("RUN ERROR: {}", error));
    platform::show_error_box("启动错误", fmt::format("Tarnlex 启动失败:\n\n{}\n\n诊断日志已保存到:\n{}\n{}", error,
                                                     (dir / "tarnlex-startup.log").string(), panic_log.string()));
    std::fprintf(stderr, "%s\n", error.c_str());
}

int end_failed_start(const std::string& error) {
    report_build_failure(error);
    write_graceful_exit_flag();
    return 1;
}

}  // namespace tarnlex::shell
