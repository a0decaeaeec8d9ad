#pragma once
// The ground of the tool tests: the endpoint's routes over a real sessions.db, a home folder
// with a Claude folder for transcripts, rows written as the application writes them, and one
// tool call through POST /mcp-rpc answered as its envelope.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "mcp_host/fixture.h"
#include "support/temp_dir.h"

namespace tarnlex::mcp_host::testing {

// The envelope of a refused call.
inline nlohmann::json failure(std::string kind, std::string error) {
    return {{"ok", false}, {"kind", std::move(kind)}, {"error", std::move(error)}};
}

inline constexpr std::string_view kToolsInstallToken = "install-token-for-the-tool-tests-012345678";

class ToolsFixture {
public:
    ToolsFixture();

    // The envelope of one call ({"ok", "data"} or {"ok", "kind", "error"}).
    nlohmann::json call(const std::string& tool, const nlohmann::json& args = nlohmann::json::object(),
                        const std::optional<std::string>& caller = std::nullopt,
                        const std::string& token = std::string(kToolsInstallToken));
    // The data of a call that must succeed.
    nlohmann::json data(const std::string& tool, const nlohmann::json& args = nlohmann::json::object(),
                        const std::optional<std::string>& caller = std::nullopt);

    struct Row {
        std::string id;
        std::string title;
        std::optional<std::string> project;
        std::string updated_at = "2025-06-01 10:00:00";
        bool favorite = false;
        std::optional<std::string> claude_session_id;
        std::optional<std::string> last_message;
        std::string model = "claude-sonnet-4-6";
        std::string provider = "claude-code";
        bool trashed = false;
        std::string workspace = "local";
        std::optional<std::string> effort, color;
    };
    void session(const Row& row);
    void recent_project(const std::string& path, const std::string& last_used, int use_count);
    // A token whose scope is these workspace ids; answers its plain text.
    std::string scoped_token(const std::vector<std::string>& workspaces);
    // Writes a transcript where Claude Code keeps it for this project and CLI session id.
    std::filesystem::path transcript(const std::filesystem::path& claude_dir, const std::string& project,
                                     const std::string& cli_session_id, const std::vector<nlohmann::json>& lines,
                                     const std::string& raw_tail = "");

    // The endpoint's port: /mcp-rpc, and /mcp with the application's catalogue.
    std::uint16_t port() const { return port_; }

    HostFixture host;
    tarnlex::testing::TempDir home;
    std::filesystem::path claude_dir;  // <home>/.claude

private:
    tarnlex::testing::ScopedEnv home_env_;
    tarnlex::testing::ScopedEnv claude_env_;
    std::uint16_t port_;
};

}  // namespace tarnlex::mcp_host::testing
