#include "sessions/memory_prompt.h"

#include <fmt/format.h>

#include "core/files.h"
#include "core/private_temp.h"
#include "core/say.h"
#include "files/framework.h"
#include "sessions/safe_id.h"

namespace tarnlex::sessions {

std::string memory_block(const std::vector<ProjectMemory>& memories) {
    if (memories.empty()) return {};
    std::vector<std::string> lines{"## 项目记忆（来自同项目的其他会话）", ""};
    for (const auto& m : memories) {
        std::string line = fmt::format("- [{}] {}: {}", m.created_at.substr(0, 10), m.title, m.content);
        if (m.jsonl_path) line += fmt::format("\n  → 详情: {}", *m.jsonl_path);
        lines.push_back(std::move(line));
    }
    lines.push_back("");
    lines.push_back("如需某条记忆的完整上下文，可以用 Read 工具读取对应的 .jsonl 文件。");
    return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string deployment_block(const std::string& framework_name) {
    const std::string lines[] = {
        "## 部署 / 运维纪律（Tarnlex 注入）",
        fmt::format("- 当前项目检测为 **{}**，通常自带 Dockerfile / docker-compose。", framework_name),
        "- **远程部署 / 运维优先用部署助手的 MCP 工具**：若已安装本地部署助手且其 MCP 工具可用，优先调用它们完成部署与运维，"
        "不要直接拼裸 SSH 命令。",
        "- **部署方式：优先 Docker**（用项目自带的 Dockerfile / compose）。若想换方案（服务器内存 / 磁盘紧张、缺 Docker 等）——"
        "**先停下把权衡讲给用户、让用户选**，不要自作主张改成原生 apt 安装。",
        "- **内存紧张 ≠ 弃 Docker**：正解是 **加 swap + compose 给容器设 `mem_limit` / JVM `-Xmx` + 仍用 Docker**；"
        "原生只是兜底，且必须用户同意。"};
    return fmt::format("{}", fmt::join(lines, "\n"));
}

Result<std::string> build_memory_prompt(database::Database& db, const std::string& project_path) {
    const std::string memories = memory_block(TRY(list_project_memories(db, project_path)));
    std::string discipline;
    if (auto framework = files::detect_framework(project_path)) discipline = deployment_block(framework->name);
    if (discipline.empty()) return memories;
    if (memories.empty()) return discipline;
    return discipline + "\n\n" + memories;
}

Result<std::filesystem::path> write_memory_prompt_file(const std::string& content, const std::string& session_id) {
    TRY(require_file_safe_id("sessionId", session_id));
    auto dir = core::private_temp_subdir("tarnlex-memory");
    if (!dir) return std::unexpected(AppError::custom(core::say("sessions.temp_dir_uncreated", "创建临时目录失败: {reason}", {dir.error()})));
    const auto path = *dir / fmt::format("memory-{}.txt", session_id);
    if (auto written = core::write_file_atomic(path, content, core::NewFileMode::OwnerOnly); !written)
        return std::unexpected(AppError::custom(core::say("sessions.memory_file_unwritten", "写入记忆文件失败: {reason}", {written.error()})));
    return path;
}

}  // namespace tarnlex::sessions
