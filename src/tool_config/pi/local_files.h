#pragma once
// One writer for the JSON files this area keeps in Pi's agent folder here: the folder first, then
// the pretty form with one line feed through the atomic writer.
#include <filesystem>
#include <string_view>

#include "core/error.h"
#include "core/files.h"
#include "workspace/workspace_fs.h"

namespace tarnlex::tool_config::pi {

struct WriteMessages {
    std::string_view serialise;  // "序列化失败"
    std::string_view write;      // "写入 auth.json 失败"
};

// "创建 Pi 配置目录失败: {err}", then "<serialise>: {err}" or "<write>: {err}".
Fallible<void> write_agent_json(const std::filesystem::path& path, const workspace::json& value,
                                const WriteMessages& messages, core::NewFileMode mode);

}  // namespace tarnlex::tool_config::pi
