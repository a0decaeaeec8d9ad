#pragma once
// How the endpoint proves itself before a client hands it a token. Each run of the endpoint has
// a proof key of its own, written only into the owner-only endpoint file; a client sends a fresh
// challenge to GET /mcp-rpc/hello and the endpoint answers the keyed digest of it. Whatever else
// listens on the address (a program that took the port after the application moved) cannot
// answer, and learns nothing it could replay.
#include <optional>
#include <string>
#include <string_view>

namespace tarnlex::mcp_server {

inline constexpr std::string_view kHelloPath = "/mcp-rpc/hello";
inline constexpr std::string_view kChallengeHeader = "X-Tarnlex-Challenge";

// 64 lower-case hexadecimal digits of fresh randomness; none when the system gives none.
std::optional<std::string> new_challenge();
// What the endpoint answers: HMAC-SHA256 of the challenge under the run's proof key, in hex.
std::string endpoint_proof(std::string_view proof_key, std::string_view challenge);
// A challenge as a client makes it: 32 to 128 hexadecimal digits.
bool is_challenge(std::string_view text);

}  // namespace tarnlex::mcp_server
