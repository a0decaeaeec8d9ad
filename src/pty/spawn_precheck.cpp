/*
 * Tests a spawn's working folder first, then its program, and returns the message of the first
 * test that fails, before any process starts. An absent or empty folder skips the folder tests.
 */
#include "pty/spawn_precheck.h"

#include <filesystem>
#include <unistd.h>

#include "core/child_process.h"
#include "core/path_env.h"
#include "core/say.h"

namespace tarnlex::pty {

namespace {

std::string program_missing(const std::string& program) {
    return core::say("spawn.program_missing", "找不到程序 {program}：没有安装，或不在 PATH 中", {program});
}

}  // namespace

Fallible<void> check_spawn(const SpawnParams& params) {
    namespace fs = std::filesystem;
    // Passing `ec` keeps the filesystem calls from throwing: a path that cannot be examined comes
    // back false and is reported like a missing one.
    std::error_code ec;
    if (params.cwd && !params.cwd->empty()) {
        if (!fs::exists(*params.cwd, ec))
            return std::unexpected(core::say("spawn.project_missing", "项目文件夹不存在: {path}", {*params.cwd}));
        if (!fs::is_directory(*params.cwd, ec))
            return std::unexpected(
                core::say("spawn.project_not_folder", "项目文件夹不是文件夹: {path}", {*params.cwd}));
    }
    // A slash makes the name a path, so PATH is not searched.
    if (params.file.find('/') != std::string::npos) {
        if (!fs::exists(params.file, ec)) return std::unexpected(program_missing(params.file));
        if (::access(params.file.c_str(), X_OK) != 0)
            return std::unexpected(core::say("spawn.not_executable", "程序不可执行: {path}", {params.file}));
        return {};
    }
    auto path = params.env.find("PATH");
    if (!core::find_in_path(params.file, path != params.env.end() ? path->second : core::fix_path_env()))
        return std::unexpected(program_missing(params.file));
    return {};
}

}  // namespace tarnlex::pty
