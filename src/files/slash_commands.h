#pragma once
// The slash commands and skills an agent tool would offer for a project: Markdown and TOML
// command files and invocable skills, from the project's folders and the tool's home. Reads
// files only; a missing or unreadable folder just contributes nothing.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnlex::files {

struct ProjectCommand {
    std::string name;
    std::string description;
    std::string file_path;
    bool takes_args = false;
};
nlohmann::ordered_json to_json(const ProjectCommand& c);

// The tools' user-level folders as this instance sees them; none where it cannot be told.
struct CommandHomes {
    std::filesystem::path codex;   // the instance's Codex home
    std::filesystem::path gemini;  // the instance's Gemini home
    std::optional<std::filesystem::path> grok;
    std::optional<std::filesystem::path> kimi;
    std::optional<std::filesystem::path> codebuddy;
    std::optional<std::filesystem::path> pi;  // Pi's agent folder
    std::optional<std::filesystem::path> user_home;
};

// Sorted by name; the first source to name a command wins.
std::vector<ProjectCommand> scan_project_commands(const std::string& project, const std::optional<std::string>& provider_id,
                                                  const CommandHomes& homes);

std::string read_command_description(std::string_view text);
bool read_command_argument_hint(std::string_view text);

}  // namespace tarnlex::files
