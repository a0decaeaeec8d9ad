#pragma once
// The nine agent tools the workbench drives, one row each: the id every area stores them under,
// the name a person sees, the command, and the home folder with the variable that moves it.
#include <array>
#include <string_view>

namespace tarnlex::core {

inline constexpr std::string_view kClaudeCode = "claude-code";
inline constexpr std::string_view kCodex = "codex";
inline constexpr std::string_view kGrok = "grok";
inline constexpr std::string_view kKimiCode = "kimi-code";
inline constexpr std::string_view kCodeBuddy = "codebuddy";
inline constexpr std::string_view kPi = "pi";
inline constexpr std::string_view kGemini = "gemini";
inline constexpr std::string_view kAntigravity = "antigravity";
inline constexpr std::string_view kOpenCode = "opencode";

struct AgentTool {
    std::string_view id;
    std::string_view display_name;
    std::string_view executable;
    std::string_view home_variable;  // empty: nothing moves the folder
    std::string_view home_folder;    // below the user's home when the variable is unset
    // The folder on a remote host as a shell expression the host resolves; a host never sees our
    // child-environment overrides, so only the host's own variable counts there.
    std::string_view remote_home;
};

inline constexpr AgentTool kClaudeCodeTool{kClaudeCode, "Claude Code", "claude", "CLAUDE_CONFIG_DIR", ".claude",
                                           "$HOME/.claude"};
inline constexpr AgentTool kCodexTool{kCodex, "Codex", "codex", "CODEX_HOME", ".codex", "${CODEX_HOME:-$HOME/.codex}"};
inline constexpr AgentTool kGrokTool{kGrok, "Grok", "grok", "GROK_HOME", ".grok", "${GROK_HOME:-$HOME/.grok}"};
inline constexpr AgentTool kKimiCodeTool{kKimiCode, "Kimi Code", "kimi", "KIMI_CODE_HOME", ".kimi-code",
                                         "${KIMI_CODE_HOME:-$HOME/.kimi-code}"};
inline constexpr AgentTool kCodeBuddyTool{kCodeBuddy, "CodeBuddy", "codebuddy", "CODEBUDDY_CONFIG_DIR", ".codebuddy",
                                          "${CODEBUDDY_CONFIG_DIR:-$HOME/.codebuddy}"};
inline constexpr AgentTool kPiTool{kPi, "Pi", "pi", "PI_CODING_AGENT_DIR", ".pi/agent",
                                   "${PI_CODING_AGENT_DIR:-$HOME/.pi/agent}"};
inline constexpr AgentTool kGeminiTool{kGemini, "Gemini", "gemini", "GEMINI_HOME", ".gemini",
                                       "${GEMINI_HOME:-$HOME/.gemini}"};
// Antigravity's CLI keeps its files inside Gemini's default folder; GEMINI_HOME plays no part.
inline constexpr AgentTool kAntigravityTool{kAntigravity, "Antigravity", "agy", "", ".gemini/antigravity-cli",
                                            "$HOME/.gemini/antigravity-cli"};
// OpenCode's data folder follows the XDG data home rather than a variable of its own.
inline constexpr AgentTool kOpenCodeTool{kOpenCode, "OpenCode", "opencode", "", ".local/share/opencode",
                                         "${XDG_DATA_HOME:-$HOME/.local/share}/opencode"};

// Every listing over all tools follows this order.
inline constexpr std::array<const AgentTool*, 9> kAgentTools{&kClaudeCodeTool, &kCodexTool,  &kGrokTool,
                                                             &kKimiCodeTool,   &kCodeBuddyTool, &kPiTool,
                                                             &kGeminiTool,     &kAntigravityTool, &kOpenCodeTool};

// The row of an id (exact, case-sensitive), none for any other.
constexpr const AgentTool* find_agent_tool(std::string_view id) {
    for (const auto* tool : kAgentTools)
        if (tool->id == id) return tool;
    return nullptr;
}

}  // namespace tarnlex::core
