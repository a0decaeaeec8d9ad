#pragma once
// The status check of every client's entry against the running instance: the right sidecar, this
// instance's endpoint file, the current port, a token the endpoint still accepts. It changes
// nothing and never fails for one client's sake; each problem is worded as a repair hint.
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "integration/client_files.h"
#include "integration/probes.h"

namespace tarnlex::integration {

struct ClientCheck {
    std::string kind;  // "claude_code", "codex", "cursor", "cline", "zed", "opencode", "grok", "kimi", "codebuddy", "pi"
    bool connected = false;
    std::optional<std::string> transport;
    std::vector<std::string> problems;
    std::string token_state = "unknown";  // "ok", "missing", "invalid", "unknown"
};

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
ClientCheck check_entry(const Context& ctx, const Expectations& expected, std::string kind,
                        const std::optional<EntryProbe>& probe);

// All ten clients; the Grok listing waits at most grok_timeout.
nlohmann::ordered_json integration_status(const Context& ctx, std::chrono::milliseconds grok_timeout);

}  // namespace tarnlex::integration
