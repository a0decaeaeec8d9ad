#pragma once
// What a spawn can be refused for before any process starts: a missing or wrong working folder,
// and a program that is not there. Each says which, where the spawn itself could only report
// "No such file or directory" for both.
#include "core/error.h"
#include "pty/pty_backend.h"

namespace tarnlex::pty {

// "项目文件夹不存在: <cwd>", "项目文件夹不是文件夹: <cwd>",
// "找不到程序 <file>：没有安装，或不在 PATH 中" (the PATH searched is the one the child gets:
// its env's PATH, else the repaired PATH), "程序不可执行: <file>".
Fallible<void> check_spawn(const SpawnParams& params);

}  // namespace tarnlex::pty
