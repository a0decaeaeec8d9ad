#pragma once
// The status check of every client's entry against the running instance: the right sidecar, this
// instance's endpoint file, the current port, a token the endpoint still accepts. It changes
// nothing and never fails for one client's sake; each problem is worded as a repair hint.
#include <array>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "integration/client_files.h"
#include "integration/probes.h"

namespace tarnlex::integration {

// The ten clients, in the order they are checked.
enum class ClientKind { claude_code, codex, cursor, cline, zed, opencode, grok, kimi, codebuddy, pi };
constexpr std::array<std::string_view, 10> words_of(const ClientKind*) {
    return {"claude_code", "codex", "cursor", "cline", "zed", "opencode", "grok", "kimi", "codebuddy", "pi"};
}
enum class TokenState { ok, missing, invalid, unknown };
constexpr std::array<std::string_view, 4> words_of(const TokenState*) { return {"ok", "missing", "invalid", "unknown"}; }

struct ClientCheck {
    ClientKind kind = ClientKind::claude_code;
    bool connected = false;
    std::optional<std::string> transport;
    std::vector<std::string> problems;
    TokenState token_state = TokenState::unknown;
};

// Whether each client is connected, and each one's checks.
struct IntegrationStatus {
    bool claude_code = false, codex = false, cursor = false, cline = false, zed = false, opencode = false, grok = false,
         kimi = false, codebuddy = false, pi = false;
    std::vector<ClientCheck> checks;
};
nlohmann::ordered_json to_json(const IntegrationStatus& status);

// What the running instance expects of an entry.
struct Expectations {
    std::string entry_name;
    std::optional<fs::path> sidecar;
    fs::path endpoint_file;
    std::optional<std::uint16_t> port;          // none: the endpoint is not running
    std::optional<std::string> install_token;   // the endpoint's current per-install token
    bool default_release_instance = false;
};
Expectations expectations_of(const Context& ctx);

// The checks of one found entry (kind and connected set by the caller).
ClientCheck check_entry(const Context& ctx, const Expectations& expected, ClientKind kind,
                        const std::optional<EntryProbe>& probe);

// All ten clients; the Grok listing waits at most grok_timeout.
IntegrationStatus integration_status(const Context& ctx, std::chrono::milliseconds grok_timeout);

}  // namespace tarnlex::integration
