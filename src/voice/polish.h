#pragma once
// Voice polish with the four built-in skills, voice chat and the voice assistant, all on the
// `voicePolish.*` settings and one chat-completion request each.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "database/database.h"
#include "voice/chat_completion.h"

namespace tarnlex::voice {

struct VoicePolishConfig {
    bool enabled = false;
    std::string base_url;
    std::string api_key;
    std::string model = "deepseek-chat";
    std::string skill_id = "default";
    std::string user_memory;
};
nlohmann::ordered_json to_json(const VoicePolishConfig& config);
// All six keys required, others ignored.
Result<VoicePolishConfig> polish_config_from_json(const nlohmann::json& value);

struct VoiceSkill {
    std::string id, name, description, system_prompt;
    bool builtin = true;
};
nlohmann::ordered_json to_json(const VoiceSkill& skill);
std::vector<VoiceSkill> builtin_skills();

// DeepSeek's public API base, the default of both chat services.
std::string default_chat_base_url();

Result<VoicePolishConfig> load_polish_config(database::Database& db);
Result<void> save_polish_config(database::Database& db, const VoicePolishConfig& config);
// The loaded settings when switched on and keyed.
Result<VoicePolishConfig> require_polish_config(database::Database& db);

std::string append_user_memory(const std::string& prompt, const std::string& memory);
std::string assistant_prompt();
// The assistant's user message for a non-blank context.
std::string assistant_user_message(const std::string& instruction, const std::string& context);
// The content with think/thinking blocks and stray tags removed (whole content when nothing is left).
std::string strip_reasoning(const std::string& content);

// The polish chat: temperature 0.3, "润色失败", reasoning stripped.
Result<std::string> polish_chat(const VoicePolishConfig& config, const std::vector<ChatMessage>& messages);

Result<void> test_polish_connection(const VoicePolishConfig& config);
Result<std::string> polish_text(database::Database& db, const std::string& text);
Result<std::string> voice_chat(database::Database& db, const std::vector<ChatMessage>& messages);
Result<std::string> assistant_run(database::Database& db, const std::string& instruction, const std::string& context);

Result<ChatMessage> chat_message_from_json(const nlohmann::json& value);

// The connection test's two messages, shared with the suggestions.
inline constexpr std::string_view kChatTestSystemPrompt = "你是一个测试助手。";
inline constexpr std::string_view kChatTestUserMessage = "ok";

}  // namespace tarnlex::voice
