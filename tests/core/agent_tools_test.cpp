// The table of agent tools: ids that find their row and nothing else, and remote home expressions
// that a POSIX shell resolves to the same folder the tool uses locally, moved by the same variable.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "core/agent_tools.h"
#include "core/child_process.h"

namespace tarnlex::core {
namespace {

TEST(AgentTools, IdsAreDistinctAndFindOnlyTheirOwnRow) {
    std::set<std::string_view> ids;
    for (const auto* tool : kAgentTools) {
        EXPECT_TRUE(ids.insert(tool->id).second) << tool->id;
        EXPECT_EQ(find_agent_tool(tool->id), tool);
        EXPECT_FALSE(tool->display_name.empty()) << tool->id;
        EXPECT_FALSE(tool->executable.empty()) << tool->id;
    }
    for (std::string_view other : {"", "Codex", "claude", "kimi", "kimi_code", "codex ", "minimax"})
        EXPECT_EQ(find_agent_tool(other), nullptr) << other;
}

// The variable that moves the tool's folder on a host, if any: Claude Code's folder is fixed there,
// and OpenCode's data follows the XDG data home.
std::string host_variable(const AgentTool& tool) {
    if (tool.id == kOpenCode) return "XDG_DATA_HOME";
    if (tool.id == kClaudeCode) return {};
    return std::string(tool.home_variable);
}

// What a POSIX shell makes of a remote home with HOME=/h and the host variable set to value or unset.
std::string resolve(const AgentTool& tool, const char* value) {
    Command cmd{.program = "/bin/sh"};
    cmd.args = {"-c", "printf %s \"" + std::string(tool.remote_home) + "\""};
    cmd.env["HOME"] = "/h";
    const auto variable = host_variable(tool);
    if (value && !variable.empty()) cmd.env[variable] = value;
    cmd.env_remove.emplace_back("XDG_DATA_HOME");
    for (const auto* other : kAgentTools) cmd.env_remove.emplace_back(other->home_variable);
    std::erase(cmd.env_remove, variable);
    auto out = run_hidden(cmd, std::chrono::seconds(20));
    if (!out || !out->success()) return "<failed>";
    return out->stdout_data;
}

TEST(AgentTools, RemoteHomesResolveToTheLocalFolderAndFollowTheHostVariable) {
    for (const auto* tool : kAgentTools) {
        SCOPED_TRACE(tool->id);
        const std::string local = "/h/" + std::string(tool->home_folder);
        EXPECT_EQ(resolve(*tool, nullptr), local);
        std::string moved = local;
        if (tool->id == kOpenCode) moved = "/moved/opencode";
        else if (!host_variable(*tool).empty()) moved = "/moved";
        EXPECT_EQ(resolve(*tool, "/moved"), moved);
    }
}

}  // namespace
}  // namespace tarnlex::core
