#pragma once
// Model lists: the models a profile can use, asked of the provider's model-list endpoint. One
// list for Claude OAuth logins (the Anthropic models endpoint with the login's access token),
// one for key profiles of any tool by the protocol of its base address. Nothing is stored.
// Failures are Custom: display() is the text the model pickers show.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "api_config/limits.h"
#include "api_config/quota_services.h"
#include "api_config/vendor_endpoints.h"
#include "core/error.h"
#include "http/client.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::api_config {

using ModelIds = std::vector<std::string>;

// "{base}/models" when the base ends with "/v1", otherwise "{base}/v1/models".
std::string model_list_url(const std::string& base);
// The OpenAI-compatible base derived from an Anthropic-compatible one, or none.
std::optional<std::string> derived_openai_base(const std::string& base);

// The OpenAI-compatible list ("base_url is required" for a blank base).
Result<ModelIds> fetch_openai_compatible_models(const std::string& base_url, const std::string& api_key,
                                                std::chrono::milliseconds timeout = limits::kKeyTestTimeout);
// The list by tool: Gemini's for "gemini" and "antigravity", the Anthropic-compatible chain for
// "claude-code", the OpenAI-compatible one for every other tool.
Result<ModelIds> fetch_provider_models(const std::string& tool_id, const std::string& base_url,
                                       const std::string& api_key,
                                       std::chrono::milliseconds timeout = limits::kKeyTestTimeout);

// The models of a Claude OAuth login: the current one, or the one stored in `profile_id`, asked
// through `proxy` when one is given.
Result<ModelIds> fetch_claude_oauth_models(database::Database& db, const std::optional<std::string>& profile_id,
                                           const std::optional<http::Proxy>& proxy, QuotaServices& quota,
                                           const VendorEndpoints& endpoints,
                                           std::chrono::milliseconds timeout = limits::kOAuthModelsTimeout);

}  // namespace tarnlex::api_config
