#pragma once
// What every talk with `codex app-server` shares, the short probe calls and the long-lived
// connection alike: where `codex` is, the `initialize` request that opens the exchange, and how
// one JSON-RPC message becomes one line on the child's standard input.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tarnlex::providers::codex {

// The `codex` executable: the user-set path when given and present, else `codex` on the repaired
// PATH. `custom_missing` is set when a user-set path was given but does not exist.
std::optional<std::filesystem::path> find_codex(const std::optional<std::string>& custom_path = std::nullopt,
                                                bool* custom_missing = nullptr);

// Who opens the exchange. The connection announces its title and capabilities; the probe does not.
struct ClientIdentity {
    std::string name = "tarnlex";
    std::optional<std::string> title;
    std::string version;
    bool with_capabilities = false;
};
// The params of `initialize`: clientInfo {name, title (when announced), version} and, when
// announced, capabilities {experimentalApi: true, requestAttestation: false}.
nlohmann::json initialize_params(const ClientIdentity& who);

// A message as one line: compact JSON (no line feed inside) and one "\n".
std::string frame_line(const nlohmann::json& message);

// Writes every byte to fd, retrying interrupted and partial writes; empty on success, else the
// system's text.
std::string write_all(int fd, std::string_view bytes);

}  // namespace tarnlex::providers::codex
