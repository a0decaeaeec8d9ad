#include "providers/records.h"

#include <nlohmann/json.hpp>

namespace tarnlex::providers {
namespace {

template <class J, class T>
J opt(const std::optional<T>& v) {
    return v ? J(*v) : J(nullptr);
}

template <class J>
void fill(J& j, const ProviderCapabilities& v) {
    j = J::object();
    j["session_history"] = v.session_history;
    j["token_stats"] = v.token_stats;
    j["search"] = v.search;
    j["export_markdown"] = v.export_markdown;
    j["export_html"] = v.export_html;
    j["model_selection"] = v.model_selection;
    j["project_config"] = v.project_config;
    j["mcp_support"] = v.mcp_support;
    j["resume_session"] = v.resume_session;
}

template <class J>
void fill(J& j, const ModelInfo& v) {
    j = J::object();
    j["id"] = v.id;
    j["name"] = v.name;
    j["is_default"] = v.is_default;
}

template <class J>
void fill(J& j, SpawnMode v) {
    j = std::string(spawn_mode_text(v));
}

template <class J>
void fill(J& j, const SpawnConfig& v) {
    j = J::object();
    j["command"] = v.command;
    j["args"] = v.args;
    J env = J::object();
    for (const auto& [k, val] : v.env) env[k] = val;
    j["env"] = std::move(env);
    j["cwd"] = v.cwd;
}

template <class J>
void fill(J& j, const TokenUsage& v) {
    j = J::object();
    j["input_tokens"] = v.input_tokens;
    j["output_tokens"] = v.output_tokens;
    j["cache_creation_tokens"] = opt<J>(v.cache_creation_tokens);
    j["cache_read_tokens"] = opt<J>(v.cache_read_tokens);
    j["cost_usd"] = opt<J>(v.cost_usd);
}

template <class J>
void fill(J& j, const CliSession& v) {
    j = J::object();
    j["id"] = v.id;
    j["provider_id"] = v.provider_id;
    j["project_path"] = v.project_path;
    j["title"] = opt<J>(v.title);
    j["created_at"] = v.created_at;
    j["updated_at"] = v.updated_at;
    j["message_count"] = v.message_count;
    j["file_path"] = v.file_path;
}

template <class J>
void fill(J& j, const CliMessage& v) {
    j = J::object();
    j["role"] = v.role;
    j["content"] = v.content;
    j["timestamp"] = opt<J>(v.timestamp);
    if (v.token_usage) {
        J usage;
        fill(usage, *v.token_usage);
        j["token_usage"] = std::move(usage);
    } else {
        j["token_usage"] = nullptr;
    }
}

template <class J>
void fill(J& j, const ProviderSearchResult& v) {
    j = J::object();
    j["session_id"] = v.session_id;
    j["provider_id"] = v.provider_id;
    j["project_path"] = v.project_path;
    j["title"] = opt<J>(v.title);
    j["matched_text"] = v.matched_text;
    j["context"] = v.context;
    j["timestamp"] = opt<J>(v.timestamp);
}

template <class J>
J models_json(const std::vector<ModelInfo>& models) {
    J list = J::array();
    for (const auto& m : models) {
        J one;
        fill(one, m);
        list.push_back(std::move(one));
    }
    return list;
}

template <class J>
void fill(J& j, const ToolDetectionResult& v) {
    j = J::object();
    j["id"] = v.id;
    j["display_name"] = v.display_name;
    j["executable"] = v.executable;
    j["version"] = opt<J>(v.version);
    j["is_installed"] = v.is_installed;
    j["install_hint"] = v.install_hint;
    J caps;
    fill(caps, v.capabilities);
    j["capabilities"] = std::move(caps);
    j["models"] = models_json<J>(v.models);
    j["default_model"] = v.default_model;
    j["project_config_filename"] = opt<J>(v.project_config_filename);
    J modes = J::array();
    for (auto m : v.spawn_modes) modes.push_back(std::string(spawn_mode_text(m)));
    j["spawn_modes"] = std::move(modes);
}

template <class J>
void fill(J& j, const ToolInfo& v) {
    j = J::object();
    j["id"] = v.id;
    j["display_name"] = v.display_name;
    j["executable"] = v.executable;
    j["version"] = opt<J>(v.version);
    j["is_installed"] = v.is_installed;
    j["is_enabled"] = v.is_enabled;
    J caps;
    fill(caps, v.capabilities);
    j["capabilities"] = std::move(caps);
    j["models"] = models_json<J>(v.models);
    j["default_model"] = v.default_model;
    j["project_config_filename"] = opt<J>(v.project_config_filename);
}

template <class J>
void fill(J& j, const ToolDetection& v) {
    j = J::object();
    j["tool"] = v.tool;
    j["installed"] = v.installed;
    j["path"] = opt<J>(v.path);
    j["version"] = opt<J>(v.version);
    j["source"] = opt<J>(v.source);
}

}  // namespace

std::string_view spawn_mode_text(SpawnMode mode) {
    switch (mode) {
        case SpawnMode::New: return "new";
        case SpawnMode::Resume: return "resume";
        case SpawnMode::WithPrompt: return "with_prompt";
    }
    return "new";
}

std::string_view session_state_text(ProviderSessionState state) {
    switch (state) {
        case ProviderSessionState::Found: return "found";
        case ProviderSessionState::Missing: return "missing";
        case ProviderSessionState::Unknown: return "unknown";
    }
    return "unknown";
}

#define TARNLEX_RECORD_JSON(T)                                        \
    void to_json(nlohmann::json& j, T v) { fill(j, v); }              \
    void to_json(nlohmann::ordered_json& j, T v) { fill(j, v); }

TARNLEX_RECORD_JSON(const ProviderCapabilities&)
TARNLEX_RECORD_JSON(const ModelInfo&)
TARNLEX_RECORD_JSON(SpawnMode)
TARNLEX_RECORD_JSON(const SpawnConfig&)
TARNLEX_RECORD_JSON(const TokenUsage&)
TARNLEX_RECORD_JSON(const CliSession&)
TARNLEX_RECORD_JSON(const CliMessage&)
TARNLEX_RECORD_JSON(const ProviderSearchResult&)
TARNLEX_RECORD_JSON(const ToolDetectionResult&)
TARNLEX_RECORD_JSON(const ToolInfo&)
TARNLEX_RECORD_JSON(const ToolDetection&)

#undef TARNLEX_RECORD_JSON

}  // namespace tarnlex::providers
