#include "tool_config/pi/local_files.h"

#include <fmt/format.h>

#include "workspace/file_transport.h"

namespace tarnlex::tool_config::pi {

Fallible<void> write_agent_json(const std::filesystem::path& path, const workspace::json& value,
                                const WriteMessages& messages, core::NewFileMode mode) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("创建 Pi 配置目录失败: {}", ec.message()));
    auto text = TRY(workspace::pretty_json(value, messages.serialise));
    text += '\n';
    return workspace::write_local_text(path, text, messages.write, mode);
}

}  // namespace tarnlex::tool_config::pi
