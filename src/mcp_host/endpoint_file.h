#pragma once
// The endpoint file, from which the stdio bridge and other local readers learn where the
// endpoint listens and with which token: mcp-rpc.json (mcp-rpc-instance-<n>.json for numbered
// instance n) in the data folder all instances share. It holds the install token, so it is
// owner-only from its first byte; files other instances left behind are cleaned up.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace tarnlex::startup {
struct AppState;
}

namespace tarnlex::mcp_host {

std::filesystem::path endpoint_file_path(const startup::AppState& state);

// Writes {instance_id, mcpUrl, token, url, proofKey, stdioSocket?} (two-space indent) atomically,
// mode 0600; answers the path or the error's text. The proof key is the run's
// (mcp_server/endpoint_proof.h); the socket is where the run takes a bridge's stdio
// (mcp_server/handoff.h), left out when it has none.
Fallible<std::filesystem::path> write_endpoint_file(const startup::AppState& state, const std::string& url,
                                                    const std::string& mcp_url, const std::string& token,
                                                    const std::string& proof_key,
                                                    const std::optional<std::filesystem::path>& stdio_socket = std::nullopt);

struct OrphanEndpointFile {
    std::filesystem::path path;
    std::uint32_t instance_id = 0;
    std::uint64_t age_secs = 0;
};

struct LegacyInstanceFiles {
    std::vector<OrphanEndpointFile> orphans;  // still present
    std::vector<std::string> deleted;         // full paths
};

// Other numbered instances' endpoint files whose instance lock nobody holds: deleted once a day
// old, else reported. This instance's own file is never touched.
LegacyInstanceFiles remove_legacy_instance_files(const startup::AppState& state);

}  // namespace tarnlex::mcp_host
