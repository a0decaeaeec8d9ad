#include "providers/install/tool_table.h"

#include <array>

namespace tarnlex::providers::install {
namespace {

struct NpmTool {
    std::string_view id;
    std::string_view launcher;
    std::string_view package;
};

constexpr std::array<NpmTool, 7> kNpmTools{{
    {"claude-code", "claude", "@anthropic-ai/claude-code"},
    {"codex", "codex", "@openai/codex"},
    {"gemini", "gemini", "@google/gemini-cli"},
    {"opencode", "opencode", "opencode-ai"},
    {"kimi-code", "kimi", "@moonshot-ai/kimi-code"},
    {"codebuddy", "codebuddy", "@tencent-ai/codebuddy-code"},
    {"pi", "pi", "@earendil-works/pi-coding-agent"},
}};

const NpmTool* find(std::string_view id) {
    for (const auto& tool : kNpmTools)
        if (tool.id == id) return &tool;
    return nullptr;
}

}  // namespace

std::optional<std::string> executable_for_tool(std::string_view tool_id) {
    if (const auto* tool = find(tool_id)) return std::string(tool->launcher);
    return std::nullopt;
}

std::optional<std::string> npm_package_for_tool(std::string_view tool_id) {
    if (const auto* tool = find(tool_id)) return std::string(tool->package);
    return std::nullopt;
}

}  // namespace tarnlex::providers::install
