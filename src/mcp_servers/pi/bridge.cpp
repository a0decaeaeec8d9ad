/*
 * Installs the bridge for Pi on this machine in two writes: the embedded script in the extensions
 * folder, then a JSON file holding the command and the environment of the application's entry.
 * Both paths hang off the same agent folder, and the answer is the script's path.
 */
#include "mcp_servers/pi/bridge.h"

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/say.h"
#include "mcp_servers/embedded_texts.h"
#include "workspace/tool_paths.h"
#include "workspace/workspace_fs.h"

namespace fs = std::filesystem;

namespace tarnlex::mcp_servers::pi {

std::string_view pi_bridge_script() { return embedded::tarnlex_mcp_bridge_ts; }

Fallible<fs::path> pi_bridge_extension_path() {
    return TRY(workspace::pi_agent_dir()) / "extensions" / "tarnlex-mcp-bridge.ts";
}

Fallible<fs::path> pi_bridge_json_path() { return TRY(workspace::pi_agent_dir()) / "tarnlex-mcp-bridge.json"; }

Fallible<std::string> install_pi_bridge(const fs::path& command, std::string_view token, std::string_view entry_name,
                                        const fs::path& endpoint_file) {
    const auto script = TRY(pi_bridge_extension_path());
    std::error_code ec;
    // Creating the extensions folder also creates the agent folder above it, which the JSON file
    // needs further down.
    fs::create_directories(script.parent_path(), ec);
    if (ec) return std::unexpected(core::say("mcp_servers.pi_dir_uncreated", "创建 Pi 扩展目录失败: {reason}", {ec.message()}));
    if (auto written = core::write_file_atomic(script, pi_bridge_script()); !written)
        return std::unexpected(core::say("mcp_servers.pi_script_unwritten", "写入桥接扩展失败: {reason}", {written.error()}));

    nlohmann::json entry = {{"name", entry_name},
                            {"command", command.string()},
                            {"args", nlohmann::json::array()},
                            {"env", {{"TARNLEX_TOKEN", token}, {"TARNLEX_RPC_ENDPOINT", endpoint_file.string()}}}};
    // The list is built anew without reading the old file, so earlier entries are dropped and
    // repeated installs still leave exactly one.
    const nlohmann::json doc = {{"servers", nlohmann::json::array({std::move(entry)})}};
    const auto path = TRY(pi_bridge_json_path());
    const auto text = TRY(workspace::pretty_json(doc, "tarnlex-mcp-bridge.json"));
    if (auto written = core::write_file_atomic(path, text + "\n", core::NewFileMode::OwnerOnly); !written)
        return std::unexpected(core::say("mcp_servers.pi_bridge_unwritten", "写入桥接配置失败: {reason}", {written.error()}));
    return script.string();
}

}  // namespace tarnlex::mcp_servers::pi
