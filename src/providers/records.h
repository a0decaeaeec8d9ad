/*
 * Defines the value types that tool providers and their callers exchange, without behaviour beyond
 * comparison and JSON output. A launch goes in as SpawnOptions and comes back as SpawnConfig;
 * stored conversations come back as sessions, messages, usage and search results; tool records
 * describe what is installed and what it offers. Optional members mark values that a source may
 * not supply. Several types are filled by position, so the order of members is part of their
 * contract.
 */
#pragma once
// The plain records that cross the provider interface, with their JSON forms (snake_case keys,
// in the order the front-end reads them).
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace tarnlex::providers {

// Everything is on by default, so ProviderCapabilities{} claims full support and a provider has to
// switch off what it lacks.
struct ProviderCapabilities {
    bool session_history = true;
    bool token_stats = true;
    bool search = true;
    bool export_markdown = true;
    bool export_html = true;
    bool model_selection = true;
    bool project_config = true;
    bool mcp_support = true;
    bool resume_session = true;
    bool operator==(const ProviderCapabilities&) const = default;
};

struct ModelInfo {
    std::string id;
    std::string name;
    bool is_default = false;
    // ToolDetectionResult compares its model list through this operator; without it the defaulted
    // comparison there would be deleted.
    bool operator==(const ModelInfo&) const = default;
};

enum class SpawnMode { New, Resume, WithPrompt };

// Which optional matters depends on the mode. Pi, for example, reads resume_session_id for New and
// Resume, and initial_prompt only for WithPrompt, while model applies to every mode.
struct SpawnOptions {
    std::string project_path;
    SpawnMode mode = SpawnMode::New;
    std::optional<std::string> model;
    std::optional<std::string> resume_session_id;
    std::optional<std::string> initial_prompt;
    std::map<std::string, std::string> env_overrides;
};

struct SpawnConfig {
    std::string command;
    // Holds the arguments alone; the program stays in command. Each element is one argument.
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string cwd;
    bool operator==(const SpawnConfig&) const = default;
};

// The two plain counts are required, whereas an empty optional means the source reported no such
// value, which differs from a reported zero.
struct TokenUsage {
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    // This and the next member have the same type and are filled by position, so reordering them
    // would swap the figures without a compile error.
    std::optional<std::uint64_t> cache_creation_tokens;
    std::optional<std::uint64_t> cache_read_tokens;
    std::optional<double> cost_usd;
};

struct CliSession {
    std::string id;
    std::string provider_id;
    std::string project_path;
    // Empty when no title could be derived; the two time fields below are plain strings and cannot
    // express absence that way.
    std::optional<std::string> title;
    std::string created_at;
    std::string updated_at;
    std::uint32_t message_count = 0;
    std::string file_path;
};

struct CliMessage {
    // Pi's reader stores "human" or "assistant" here, not the role word found in the session file.
    std::string role;
    std::string content;
    std::optional<std::string> timestamp;
    std::optional<TokenUsage> token_usage;
};

struct ProviderSearchResult {
    std::string session_id;
    std::string provider_id;
    std::string project_path;
    std::optional<std::string> title;
    // The excerpt around the hit; for Pi, context carries the session's working directory instead
    // of further text.
    std::string matched_text;
    std::string context;
    std::optional<std::string> timestamp;
};

// Unknown is a separate answer from Missing, so a caller can tell "not there" from "could not be
// determined".
enum class ProviderSessionState { Found, Missing, Unknown };

// One row of a detection: the provider's fixed answers plus the detected version.
struct ToolDetectionResult {
    std::string id;
    std::string display_name;
    std::string executable;
    // Separate from is_installed, so a tool can be reported as installed although its version is
    // not known.
    std::optional<std::string> version;
    bool is_installed = false;
    std::string install_hint;
    ProviderCapabilities capabilities;
    std::vector<ModelInfo> models;
    std::string default_model;
    std::optional<std::string> project_config_filename;
    // The modes its spawn configuration takes, so a launcher offers only those.
    std::vector<SpawnMode> spawn_modes;
    // Compares every member, including the nested capabilities and models, so any difference in a
    // row makes two results unequal.
    bool operator==(const ToolDetectionResult&) const = default;
};

// One tool as list_tools reports it: the recorded version and the user's enabled flag.
struct ToolInfo {
    std::string id;
    std::string display_name;
    std::string executable;
    std::optional<std::string> version;
    bool is_installed = false;
    // A tool counts as enabled unless the flag is set to false explicitly.
    bool is_enabled = true;
    ProviderCapabilities capabilities;
    std::vector<ModelInfo> models;
    std::string default_model;
    std::optional<std::string> project_config_filename;
};

// One tool of a remote environment report.
struct ToolDetection {
    std::string tool;
    bool installed = false;
    std::optional<std::string> path;
    std::optional<std::string> version;
    std::optional<std::string> source;
};

// The returned views point at string literals and stay valid for the whole run.
std::string_view spawn_mode_text(SpawnMode mode);
std::string_view session_state_text(ProviderSessionState state);

// JSON forms; ordered_json keeps the keys in their documented order.
void to_json(nlohmann::json& j, const ProviderCapabilities& v);
// The two JSON kinds are different C++ types, so each record needs both overloads. Only forward
// declarations are included here, and code that builds JSON must include the full nlohmann header.
void to_json(nlohmann::ordered_json& j, const ProviderCapabilities& v);
void to_json(nlohmann::json& j, const ModelInfo& v);
void to_json(nlohmann::ordered_json& j, const ModelInfo& v);
// Code that converts a SpawnMode has to see this declaration; otherwise the library's own enum
// conversion is chosen and a number is written.
void to_json(nlohmann::json& j, SpawnMode v);
void to_json(nlohmann::ordered_json& j, SpawnMode v);
void to_json(nlohmann::json& j, const SpawnConfig& v);
void to_json(nlohmann::ordered_json& j, const SpawnConfig& v);
void to_json(nlohmann::json& j, const TokenUsage& v);
void to_json(nlohmann::ordered_json& j, const TokenUsage& v);
void to_json(nlohmann::json& j, const CliSession& v);
void to_json(nlohmann::ordered_json& j, const CliSession& v);
void to_json(nlohmann::json& j, const CliMessage& v);
void to_json(nlohmann::ordered_json& j, const CliMessage& v);
void to_json(nlohmann::json& j, const ProviderSearchResult& v);
void to_json(nlohmann::ordered_json& j, const ProviderSearchResult& v);
void to_json(nlohmann::json& j, const ToolDetectionResult& v);
void to_json(nlohmann::ordered_json& j, const ToolDetectionResult& v);
void to_json(nlohmann::json& j, const ToolInfo& v);
void to_json(nlohmann::ordered_json& j, const ToolInfo& v);
void to_json(nlohmann::json& j, const ToolDetection& v);
void to_json(nlohmann::ordered_json& j, const ToolDetection& v);

}  // namespace tarnlex::providers
