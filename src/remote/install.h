#pragma once
// Installing Node.js and the agent tools on a connected host: the distribution's package manager
// (NodeSource's setup on Debian and Red Hat), `npm install -g` against the configured registry,
// the vendors' scripts for Grok and Antigravity, OpenCode's own upgrade. The installer's output is
// streamed as it comes, proxy credentials cut out; every install that reached the host drops the
// host's cached environment so the next probe sees the new programs.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "database/database.h"
#include "providers/registry.h"
#include "ssh/pool.h"

namespace tarnlex::remote {

// The event carrying each progress text (a JSON string).
inline constexpr std::string_view kRemoteInstallProgress = "remote-install-progress";
using InstallProgress = std::function<void(const std::string&)>;

struct NodeInstallRequest {
    std::string host_id;
    std::string distro_family;  // "debian", "rhel" or "alpine"
    bool is_root = false;
    std::optional<std::string> major_version;  // none: 20
};
// The installer's output.
Result<std::string> install_remote_nodejs(ssh::SshConnectionPool& pool, const NodeInstallRequest& request,
                                          const InstallProgress& progress);

struct ToolInstallRequest {
    std::string host_id;
    std::string tool_id;
    std::optional<std::string> version;  // none or blank: the newest
};
// npm's or the upgrade's output, or "{tool} 已装到远端主机[ —— {line}]" for a vendor script.
Result<std::string> install_remote_tool(database::Database& db, ssh::SshConnectionPool& pool,
                                        const providers::registry::ProviderRegistry& registry,
                                        const ToolInstallRequest& request, const InstallProgress& progress);

// --- The pieces, for tests. ---

struct NodeInstallScript {
    std::string script;
    std::string server_host;  // named in the failure text
};
// The script for the family, or the refusal of the family or the major version.
Result<NodeInstallScript> node_install_script(std::string_view family, bool is_root, std::string_view major);
// A proxy URL as shown: host and port only, never a user or password; "(已配置)" when nothing is left.
std::string proxy_for_display(std::string_view value);
// The last 800 characters of an installer's output, white space trimmed.
std::string output_tail(std::string_view output);

}  // namespace tarnlex::remote
