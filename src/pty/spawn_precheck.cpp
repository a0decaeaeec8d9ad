#include "pty/spawn_precheck.h"

#include <filesystem>
#include <unistd.h>

#include "core/child_process.h"
#include "core/path_env.h"

namespace tarnlex::pty {

Fallible<void> check_spawn(const SpawnParams& params) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (params.cwd && !params.cwd->empty()) {
        if (!fs::exists(*params.cwd, ec)) return std::unexpected("项目文件夹不存在: " + *params.cwd);
        if (!fs::is_directory(*params.cwd, ec)) return std::unexpected("项目文件夹不是文件夹: " + *params.cwd);
    }
    if (params.file.find('/') != std::string::npos) {
        if (!fs::exists(params.file, ec)) return std::unexpected("找不到程序 " + params.file + "：没有安装，或不在 PATH 中");
        if (::access(params.file.c_str(), X_OK) != 0) return std::unexpected("程序不可执行: " + params.file);
        return {};
    }
    auto path = params.env.find("PATH");
    if (!core::find_in_path(params.file, path != params.env.end() ? path->second : core::fix_path_env()))
        return std::unexpected("找不到程序 " + params.file + "：没有安装，或不在 PATH 中");
    return {};
}

}  // namespace tarnlex::pty
