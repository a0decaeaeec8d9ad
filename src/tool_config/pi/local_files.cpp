/*
 * Saves a JSON value for Pi as text ending in a line feed, creating its folder when needed.
 */
#include "tool_config/pi/local_files.h"

#include "core/say.h"
#include "workspace/file_transport.h"

namespace tarnlex::tool_config::pi {

Fallible<void> write_agent_json(const std::filesystem::path& path, const workspace::json& value,
                                std::string_view label, core::NewFileMode mode) {
    // An existing folder leaves ec clear, so repeated writes pass; with ec given, a filesystem
    // failure is reported here instead of thrown.
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(core::say("tool_config.pi_dir_uncreated", "创建 Pi 配置目录失败: {reason}", {ec.message()}));
    auto text = TRY(workspace::pretty_json(value, label));
    text += '\n';
    return workspace::write_local_text(path, text, label, mode);
}

}  // namespace tarnlex::tool_config::pi
