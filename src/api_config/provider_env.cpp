/*
 * Turns a provider name or a stored profile into environment variables for an agent tool, and
 * inspects or trims three Anthropic variables in the environment children inherit. Two constant
 * tables translate provider names. workspace_active_env reads the active profile from the store on
 * each call and picks variables by tool, going through both tables for OpenCode and through
 * provider_base_url_env for Pi. env_conflicts and remove_env_var share one list of names, so a
 * variable that is reported can also be removed.
 */
#include "api_config/provider_env.h"

#include <algorithm>
#include <utility>

#include "api_config/api_profile.h"
#include "api_config/profile_store.h"
#include "core/agent_tools.h"
#include "core/child_env.h"
#include "core/say.h"
#include "core/text.h"

namespace tarnlex::api_config {
namespace {

struct KeyRow {
    std::string_view provider;
    std::string_view variable;
};

// Provider names here must be lower case, because provider_key_env lower-cases its argument before
// comparing. Aliases get a row each: "xai" and "grok" both give XAI_API_KEY.
constexpr KeyRow kKeyVariables[] = {
    {"anthropic", "ANTHROPIC_API_KEY"},   {"openai", "OPENAI_API_KEY"},        {"google", "GOOGLE_API_KEY"},
    {"gemini", "GOOGLE_API_KEY"},         {"deepseek", "DEEPSEEK_API_KEY"},    {"groq", "GROQ_API_KEY"},
    {"xai", "XAI_API_KEY"},               {"grok", "XAI_API_KEY"},             {"mistral", "MISTRAL_API_KEY"},
    {"openrouter", "OPENROUTER_API_KEY"}, {"together", "TOGETHER_API_KEY"},    {"fireworks", "FIREWORKS_API_KEY"},
    {"cerebras", "CEREBRAS_API_KEY"},     {"azure", "AZURE_OPENAI_API_KEY"},   {"aws", "AWS_ACCESS_KEY_ID"},
    {"bedrock", "AWS_ACCESS_KEY_ID"},     {"ollama", "OLLAMA_HOST"},
};

// Matched without changing case. Only the google and gemini rows differ from the general rule in
// opencode_base_url_env: "gemini" gives GOOGLE_GEMINI_BASE_URL, where the rule would build
// GEMINI_BASE_URL.
constexpr KeyRow kOpenCodeBaseUrlVariables[] = {
    {"anthropic", "ANTHROPIC_BASE_URL"},   {"openai", "OPENAI_BASE_URL"}, {"google", "GOOGLE_GEMINI_BASE_URL"},
    {"gemini", "GOOGLE_GEMINI_BASE_URL"},  {"deepseek", "DEEPSEEK_BASE_URL"}, {"groq", "GROQ_BASE_URL"},
    {"xai", "XAI_BASE_URL"},
};

constexpr std::array<std::string_view, 3> kClaudeVars = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL"};

// A blank profile field yields no entry at all, rather than a variable set to the empty text.
void put_if_set(EnvVars& env, std::string_view name, const std::string& value) {
    if (!value.empty()) env[std::string(name)] = value;
}

}  // namespace

std::string_view provider_key_env(std::string_view provider) {
    const std::string lower = core::unicode_lower(provider);
    for (const auto& row : kKeyVariables)
        if (row.provider == lower) return row.variable;
    return "OPENAI_API_KEY";
}

std::string opencode_base_url_env(std::string_view provider) {
    for (const auto& row : kOpenCodeBaseUrlVariables)
        if (row.provider == provider) return std::string(row.variable);
    std::string name = core::unicode_upper(provider);
    // A hyphen is not valid in a shell variable name, so "my-llm" becomes MY_LLM_BASE_URL. Other
    // punctuation is kept as it is.
    std::replace(name.begin(), name.end(), '-', '_');
    return name + "_BASE_URL";
}

EnvVars provider_base_url_env(std::string_view provider, std::string_view base_url) {
    const std::string url = core::trim(base_url);
    if (url.empty()) return {};
    const std::string p = core::trim(provider);
    if (p == "azure-openai-responses" || p == "azure" || p == "azure-openai") return {{"AZURE_OPENAI_BASE_URL", url}};
    if (p == "bedrock" || p == "amazon-bedrock") return {{"AWS_ENDPOINT_URL_BEDROCK_RUNTIME", url}};
    return {};
}

Result<EnvVars> workspace_active_env(database::Database& db, std::string_view workspace_id, std::string_view tool_id) {
    auto active = TRY(active_profile_for_tool(db, tool_id, workspace_id));
    EnvVars env;
    // No active profile and an active OAuth profile both give an empty map; only a failed read of
    // the store comes back as an error.
    if (!active || active->auth_type != kAuthApiKey) return env;
    const ApiProfile& p = *active;
    if (tool_id == kClaudeCode) {
        // One credential variable is set, not both: "auth_token" selects ANTHROPIC_AUTH_TOKEN,
        // while "api_key" and "auto" both select ANTHROPIC_API_KEY.
        put_if_set(env, p.key_auth_type == kAuthToken ? "ANTHROPIC_AUTH_TOKEN" : "ANTHROPIC_API_KEY", p.api_key);
        put_if_set(env, "ANTHROPIC_BASE_URL", p.base_url);
    } else if (tool_id == core::kCodex) {
        put_if_set(env, "OPENAI_API_KEY", p.api_key);
        put_if_set(env, "OPENAI_BASE_URL", p.base_url);
    } else if (tool_id == core::kGemini) {
        put_if_set(env, "GEMINI_API_KEY", p.api_key);
        put_if_set(env, "GOOGLE_GEMINI_BASE_URL", p.base_url);
    } else if (tool_id == core::kOpenCode) {
        put_if_set(env, provider_key_env(p.provider), p.api_key);
        put_if_set(env, opencode_base_url_env(p.provider), p.base_url);
        put_if_set(env, "__OPENCODE_PROFILE_MODEL__", p.model);
    } else if (tool_id == core::kPi) {
        // Pi receives just the Azure or Bedrock base URL; the profile's key is not put in the map.
        env = provider_base_url_env(p.provider, p.base_url);
    }
    return env;
}

EnvVars env_conflicts() {
    EnvVars out;
    for (auto name : kClaudeVars) {
        auto value = core::child_env_var(std::string(name));
        if (value && !value->empty() && !core::first_invalid_utf8(*value)) out[std::string(name)] = *value;
    }
    return out;
}

Result<void> remove_env_var(std::string_view key) {
    // The exact, case-sensitive match comes before the removal, so a name such as PATH is refused
    // and the child environment stays as it was.
    if (std::find(kClaudeVars.begin(), kClaudeVars.end(), key) == kClaudeVars.end())
        return std::unexpected(AppError::custom(core::say("api_config.env_not_removable", "不允许移除环境变量: {key}", {key})));
    core::remove_child_env_var(std::string(key));
    return {};
}

}  // namespace tarnlex::api_config
