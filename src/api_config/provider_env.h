#pragma once
// Environment variables through which a provider's key and base URL reach an agent tool, and
// the three Anthropic variables of the application's own environment that would override an
// applied Claude Code profile. The process environment is never changed: removals go into the
// child environment set, and the conflict check reads through that set.
#include <array>
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::api_config {

using EnvVars = std::map<std::string, std::string>;

// The key variable of a provider (lower-cased, exact match; "OPENAI_API_KEY" for the rest).
std::string_view provider_key_env(std::string_view provider);
// The base-URL variable of an OpenCode provider (case-sensitive; the rest get
// "<PROVIDER upper-cased, '-' as '_'>_BASE_URL").
std::string opencode_base_url_env(std::string_view provider);
// AZURE_OPENAI_BASE_URL or AWS_ENDPOINT_URL_BEDROCK_RUNTIME for their providers, with the
// trimmed base URL; empty for every other provider and for a blank URL.
EnvVars provider_base_url_env(std::string_view provider, std::string_view base_url);

// The variables the active API-key profile of (tool, workspace) injects; {} without one.
Result<EnvVars> workspace_active_env(database::Database& db, std::string_view workspace_id, std::string_view tool_id);

// Each of ANTHROPIC_API_KEY, ANTHROPIC_AUTH_TOKEN and ANTHROPIC_BASE_URL that a child would inherit with a non-empty UTF-8 value, with that value.
EnvVars env_conflicts();
// Removes one of the three from the environment of every child started from now on;
// any other name is refused with "不允许移除环境变量: {key}".
Result<void> remove_env_var(std::string_view key);

}  // namespace tarnlex::api_config
