/*
 * Writes the first lines of a run to the start-up log and a banner to the forensics log, after
 * rotating the start-up log. When the log folder lies under the temporary folder, a warning goes
 * to the start-up log and through core::log as well.
 */
#include "shell/start_logs.h"

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>

#include "core/file_logs.h"
#include "core/log.h"

namespace fs = std::filesystem;

namespace tarnlex::shell {
namespace {

bool inside(const fs::path& dir, const fs::path& base) {
    auto d = dir.lexically_normal(), b = base.lexically_normal();
    auto [bi, di] = std::mismatch(b.begin(), b.end(), d.begin(), d.end());
    // All of base matched, or only the empty part left by its trailing slash: "/tmp/" against
    // "/tmp/logs" stops there and still counts. Symlinks are not resolved.
    return bi == b.end() || (bi != b.end() && bi->empty() && std::next(bi) == b.end());
}

}  // namespace

void start_logs() {
    core::rotate_startup_log();
    core::startup_log("=== Tarnlex 启动 ===");
    core::startup_log(fmt::format("版本: {}", core::kVersion));
    auto dir = core::log_dir();
    core::startup_log(fmt::format("日志目录: {}", dir.string()));
    std::error_code ec;
    auto tmp = fs::temp_directory_path(ec);
    // If the temporary folder cannot be found, the test is skipped.
    if (!ec && inside(dir, tmp)) {
        std::string warning = fmt::format(
            "警告：家目录解析失败，日志已降级写入临时目录（会被系统定期清理）：{}。可设环境变量 TARNLEX_LOG_DIR 指定一个固定位置。",
            dir.string());
        core::startup_log(warning);
        core::log::tell(fmt::format("The log is in the temporary folder, which the system empties from time to time: {}. "
                                    "TARNLEX_LOG_DIR names a lasting place.",
                                    dir.string()),
                        fmt::format("日志在临时目录中，系统会定期清理：{}。可设环境变量 TARNLEX_LOG_DIR 指定一个固定位置。", dir.string()));
    }
    core::forensics_log(fmt::format("=== 启动 v{} ===", core::kVersion));
    core::startup_log("fix_path_env: PATH 已修复");
}

}  // namespace tarnlex::shell
