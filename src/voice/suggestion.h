#pragma once
// Prompt suggestions: the recent conversation cut to its last 8000 characters, secrets and
// personal data masked, then a chat model asked for the user's likely next prompts.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "database/database.h"

namespace tarnlex::voice {

struct SuggestionConfig {
    bool enabled = false;
    std::string base_url;
    std::string api_key;
    std::string model = "deepseek-chat";
    std::uint8_t count = 3;
    std::string extra_instructions;
};
nlohmann::ordered_json to_json(const SuggestionConfig& config);
// All six keys required (count an integer 0..255), others ignored.
Result<SuggestionConfig> suggestion_config_from_json(const nlohmann::json& value);

Result<SuggestionConfig> load_suggestion_config(database::Database& db);
// The count is stored clamped to 1..6.
Result<void> save_suggestion_config(database::Database& db, const SuggestionConfig& config);

// 0 → 1, above 6 → 6.
unsigned clamp_suggestion_count(unsigned count);
// The last 8000 characters.
std::string cut_context(const std::string& context);
// Every secret rule, then every personal-data rule.
std::string redact(const std::string& text);
std::string suggestion_prompt(unsigned count, const std::string& extra_instructions);
// The answer's suggestions: a JSON array, a bracketed array inside text, or its lines; at most `count`.
std::vector<std::string> parse_suggestions(const std::string& answer, unsigned count);

// The suggestion chat: temperature 0.7, "生成建议失败", the content trimmed.
Result<std::string> suggestion_chat(const SuggestionConfig& config, const std::string& system, const std::string& user);
Result<void> test_suggestion_connection(const SuggestionConfig& config);
Result<std::vector<std::string>> generate_suggestions(database::Database& db, const std::string& context);

}  // namespace tarnlex::voice
