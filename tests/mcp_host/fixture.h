#pragma once
// The MCP host's test ground: an application state over a fresh data folder and sessions.db,
// the endpoint's routes served on a loopback port, and the audit rows read back.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/server.h"
#include "mcp_host/auth.h"
#include "mcp_host/handoff_listener.h"
#include "startup/app_state.h"
#include "support/temp_dir.h"

namespace tarnlex::mcp_host::testing {

struct AuditRow {
    std::string source, tool, params, result;
    std::optional<std::string> verdict, error;
    std::optional<std::int64_t> duration_ms;
};

// The proof key of the routes a HostFixture serves, as an endpoint file for them carries it.
inline constexpr std::string_view kTestProofKey = "proof-key-of-the-test-endpoint-run-0123456789";

class HostFixture {
public:
    explicit HostFixture(std::optional<std::uint32_t> instance = std::nullopt);
    ~HostFixture();

    const std::filesystem::path& dir() const { return dir_.path(); }
    std::shared_ptr<startup::AppState> state;

    std::vector<AuditRow> audit_rows();
    // Runs one statement on the main connection (fixtures of token rows).
    void exec(const std::string& sql, const std::vector<std::string>& texts = {});
    std::optional<std::string> text_at(const std::string& sql, const std::string& param);

    // Serves the endpoint's routes with this install token on a free loopback port, /mcp by the
    // given service (none: it answers 501).
    // The routes of one endpoint run, whose proof key is kTestProofKey.
    std::uint16_t serve_routes(const std::string& install_token, std::shared_ptr<McpService> mcp = nullptr);
    // Takes bridges' stdio for the served routes, as the run does; answers the socket's path.
    std::filesystem::path serve_handoff();
    HandoffListener& handoff() { return *handoff_; }
    // The endpoint file a bridge reads: the served routes' address and, when asked, the socket.
    std::filesystem::path write_endpoint(const std::string& token, bool with_socket, std::uint16_t port = 0);

private:
    tarnlex::testing::TempDir dir_;
    std::shared_ptr<http::Server> server_;
    std::shared_ptr<const RouteState> route_;
    std::unique_ptr<HandoffListener> handoff_;
};

}  // namespace tarnlex::mcp_host::testing
