#pragma once
// The built-in assistant's folder: `assistant-workspace` in the instance's data folder, with the
// assistant's instruction file and the chosen tool's MCP entry. Failing to set up MCP never stops
// the assistant: it then runs without the application's tools and the next preparation tries again.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "integration/client_files.h"

namespace tarnlex::providers::registry {
class ProviderRegistry;
}

namespace tarnlex::integration {

inline constexpr std::string_view kAssistantMarker = "<!-- tarnlex-assistant-claude-md v5 -->";
inline constexpr std::string_view kAssistantTokenName = "Tarnlex 助手";

fs::path assistant_workspace_path(const fs::path& data_dir);
// The instruction file's whole text: the marker line, an empty line, the persona.
std::string assistant_instructions();

struct AssistantWorkspaceInfo {
    std::string workspace_path;
    std::string config_path;
    std::string token_name;
    std::string entry_name;
    bool mcp_ready = false;
};
nlohmann::ordered_json to_json(const AssistantWorkspaceInfo& info);

// The instruction file's name: the provider's project file, else CLAUDE.md.
Fallible<AssistantWorkspaceInfo> prepare_assistant_workspace(const Context& ctx, const fs::path& data_dir,
                                                             const fs::path& gemini_home,
                                                             const std::string& instruction_file,
                                                             const std::string& provider);
std::string instruction_file_name(const providers::registry::ProviderRegistry& registry, const std::string& provider);

}  // namespace tarnlex::integration
