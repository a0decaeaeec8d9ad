/*
 * Answers from one fixed table which npm package and launcher belong to an agent tool id; both
 * lookups go through the same linear search and give none for an id outside it.
 */
#include "providers/install/tool_table.h"

#include <array>

#include "core/agent_tools.h"

namespace tarnlex::providers::install {
namespace {

struct NpmTool {
    const core::AgentTool& tool;
    std::string_view package;
};

// The size must match the rows: NpmTool holds a reference, so a list shorter than 7 does not
// compile, and neither does a longer one.
constexpr std::array<NpmTool, 7> kNpmTools{{
    {core::kClaudeCodeTool, "@anthropic-ai/claude-code"},
    {core::kCodexTool, "@openai/codex"},
    {core::kGeminiTool, "@google/gemini-cli"},
    {core::kOpenCodeTool, "opencode-ai"},
    {core::kKimiCodeTool, "@moonshot-ai/kimi-code"},
    {core::kCodeBuddyTool, "@tencent-ai/codebuddy-code"},
    {core::kPiTool, "@earendil-works/pi-coding-agent"},
}};

const NpmTool* find(std::string_view id) {
    for (const auto& tool : kNpmTools)
        if (tool.tool.id == id) return &tool;
    return nullptr;
}

}  // namespace

std::optional<std::string> executable_for_tool(std::string_view tool_id) {
    if (const auto* tool = find(tool_id)) return std::string(tool->tool.executable);
    return std::nullopt;
}

std::optional<std::string> npm_package_for_tool(std::string_view tool_id) {
    if (const auto* tool = find(tool_id)) return std::string(tool->package);
    return std::nullopt;
}

}  // namespace tarnlex::providers::install
