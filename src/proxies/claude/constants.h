#pragma once
// The Claude proxy's names: its log tag and targets, the default model, the Codex back end's and
// the token endpoint's paths and default hosts, and the OAuth client the Codex CLI logs in as.
#include <string_view>

namespace tarnlex::proxies::claude {

inline constexpr std::string_view kTag = "[claude-proxy]";
inline constexpr std::string_view kLogTarget = "tarnlex_lib::services::claude_proxy";
inline constexpr std::string_view kServerLogTarget = "tarnlex_lib::services::claude_proxy::server";

// Every request goes upstream with this model unless a start names another.
inline constexpr std::string_view kDefaultModel = "gpt-5.6-terra";

// The hosts are settings (tests point them at loopback stubs); the paths are fixed.
inline constexpr std::string_view kBackendSetting = "claudeProxy.backendUrl";
inline constexpr std::string_view kAuthSetting = "claudeProxy.authUrl";
inline constexpr std::string_view kDefaultBackend = "https://chatgpt.com";
inline constexpr std::string_view kDefaultAuth = "https://auth.openai.com";
inline constexpr std::string_view kResponsesPath = "/backend-api/codex/responses";
inline constexpr std::string_view kTokenPath = "/oauth/token";

// The refresh presents the Codex CLI's own OAuth client.
inline constexpr std::string_view kOAuthClientId = "app_Qv7TnLw2RgBx9Hc4MdKp1Zsy";

}  // namespace tarnlex::proxies::claude
