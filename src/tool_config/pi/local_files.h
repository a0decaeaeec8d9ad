#pragma once
// One writer for the JSON files this area keeps in Pi's agent folder here: the folder first, then
// the pretty form with one line feed through the atomic writer.
#include <filesystem>
#include <string_view>

#include "core/error.h"
#include "core/files.h"
#include "workspace/workspace_fs.h"

namespace tarnlex::tool_config::pi {

// "创建 Pi 配置目录失败: {reason}", then the workspace writer's messages naming the file by `label`.
Fallible<void> write_agent_json(const std::filesystem::path& path, const workspace::json& value,
                                std::string_view label, core::NewFileMode mode);

}  // namespace tarnlex::tool_config::pi
