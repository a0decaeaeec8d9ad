/*
 * Turns dictated text, chat turns or an assistant instruction into one chat-completion request and
 * cleans the reply. Polishing, voice chat and the assistant first pass the same gate, which loads
 * the settings and refuses when the switch is off or the key is blank; they then build their
 * messages and go through polish_chat, where reasoning is stripped. The connection test takes its
 * settings from the caller and does not look at the switch. Settings are stored as separate text
 * entries, so loading and saving must name the same keys.
 */
#include "voice/polish.h"

#include "core/record_read.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "core/text.h"
#include "database/json_fields.h"
#include "voice/embedded_texts.h"
#include "voice/pattern.h"
#include "voice/stored.h"

namespace tarnlex::voice {

namespace {

namespace prompts = tarnlex::voice::embedded;

// Compiled on first use and kept. The lazy middle ends at the nearest closing tag, so text between
// two blocks survives, and the opening and closing names need not agree: <thinking>a</think> is
// one block.
const Pattern& think_block_regex() {
    static const Pattern p("(?is)<think(?:ing)?>.*?</think(?:ing)?>");
    return p;
}
// The optional slash makes this match opening and closing tags alike; strip_reasoning tells them
// apart by their first two characters.
const Pattern& think_tag_regex() {
    static const Pattern p("(?is)</?think(?:ing)?>");
    return p;
}

}  // namespace

std::string default_chat_base_url() { return "https://api.deepseek.com"; }

// The pointer parameter is unnamed and carries just the type, so the overloads for different
// records can share one name.
constexpr auto fields_of(const VoicePolishConfig*) {
    using C = VoicePolishConfig;
    using core::field;
    return std::tuple{field("enabled", &C::enabled), field("baseUrl", &C::base_url), field("apiKey", &C::api_key),
                      field("model", &C::model),     field("skillId", &C::skill_id), field("userMemory", &C::user_memory)};
}
constexpr std::string_view record_name(const VoicePolishConfig*) { return "VoicePolishConfig"; }

core::RecordType record_type(const VoicePolishConfig*) {
    return core::record_type_of<VoicePolishConfig>("VoicePolishConfig");
}
nlohmann::ordered_json to_json(const VoicePolishConfig& c) { return core::record_json(c); }

Result<VoicePolishConfig> polish_config_from_json(const nlohmann::json& value) {
    return core::read_record<VoicePolishConfig>(value);
}

Result<ChatMessage> chat_message_from_json(const nlohmann::json& value) {
    auto r = TRY(database::json_fields::FieldReader::of(value, "ChatMessage"));
    return ChatMessage{TRY(r.text("role")), TRY(r.text("content"))};
}

constexpr auto fields_of(const VoiceSkill*) {
    using S = VoiceSkill;
    return std::tuple{core::field("id", &S::id), core::field("name", &S::name), core::field("description", &S::description),
                      core::field("systemPrompt", &S::system_prompt), core::field("builtin", &S::builtin)};
}
core::RecordType record_type(const VoiceSkill*) { return core::record_type_of<VoiceSkill>("VoiceSkill"); }
nlohmann::ordered_json to_json(const VoiceSkill& s) { return core::record_json(s); }

// Cleanup and formal wrap the shared technical terms between their own head and tail; translation
// and reply are single texts. An id changed here no longer matches a stored skillId, and
// polish_text then fails with its no-skill error.
std::vector<VoiceSkill> builtin_skills() {
    auto joined = [](std::string_view head, std::string_view tail) {
        return std::string(head) + std::string(prompts::technical_terms_txt) + std::string(tail);
    };
    // The id is what the settings store; the name and description are shown in the page's language.
    return {
        {"default", core::say("voice.skill_default", "润色"), core::say("voice.skill_default_about", "去口语化、修错字、补标点、保护技术术语"),
         joined(prompts::cleanup_head_txt, prompts::cleanup_tail_txt), true},
        {"formal", core::say("voice.skill_formal", "正式书写"), core::say("voice.skill_formal_about", "改写为商务/邮件正式风格，保护技术术语"),
         joined(prompts::formal_head_txt, prompts::formal_tail_txt), true},
        {"translate-en", core::say("voice.skill_translate_en", "翻译为英文"), core::say("voice.skill_translate_en_about", "把识别出来的中文翻译成英文"),
         std::string(prompts::translate_en_txt), true},
        {"reply", core::say("voice.skill_reply", "帮我回复"), core::say("voice.skill_reply_about", "基于用户语音生成回复，适合作为消息回复"),
         std::string(prompts::reply_txt), true},
    };
}

Result<VoicePolishConfig> load_polish_config(database::Database& db) {
    VoicePolishConfig c;
    c.enabled = TRY(stored_switch(db, "voicePolish.enabled", false));
    c.base_url = TRY(stored_text(db, "voicePolish.baseUrl", default_chat_base_url(), true));
    c.api_key = TRY(stored_text(db, "voicePolish.apiKey", "", false));
    // The struct's own initial value serves as the fallback, here and for the skill id, so those
    // defaults are written in one place.
    c.model = TRY(stored_text(db, "voicePolish.model", c.model, true));
    c.skill_id = TRY(stored_text(db, "voicePolish.skillId", c.skill_id, true));
    c.user_memory = TRY(stored_text(db, "voicePolish.userMemory", "", false));
    return c;
}

// The first failing write ends the save, and the keys after it are not attempted.
Result<void> save_polish_config(database::Database& db, const VoicePolishConfig& c) {
    TRY(store(db, "voicePolish.enabled", c.enabled ? "true" : "false"));
    TRY(store(db, "voicePolish.baseUrl", c.base_url));
    TRY(store(db, "voicePolish.apiKey", c.api_key));
    TRY(store(db, "voicePolish.model", c.model));
    TRY(store(db, "voicePolish.skillId", c.skill_id));
    TRY(store(db, "voicePolish.userMemory", c.user_memory));
    return {};
}

// The switch is tested before the key, so a service that is off reports that even when no key is
// set. A key made of spaces counts as missing.
Result<VoicePolishConfig> require_polish_config(database::Database& db) {
    auto c = TRY(load_polish_config(db));
    if (!c.enabled) return std::unexpected(AppError::invalid_input(core::say("voice.polish_off", "AI 润色未启用")));
    if (core::trim_unicode(c.api_key).empty()) return std::unexpected(AppError::invalid_input(core::say("voice.polish_no_key", "AI 润色 API Key 未配置")));
    return c;
}

// A blank memory returns the prompt unchanged, so the model does not get a heading with nothing
// under it.
std::string append_user_memory(const std::string& prompt, const std::string& memory) {
    auto trimmed = core::trim_unicode(memory);
    if (trimmed.empty()) return prompt;
    return prompt + "\n\n用户偏好/记忆（请在结果中遵守）：\n" + trimmed;
}

std::string assistant_prompt() { return std::string(prompts::assistant_txt); }

std::string assistant_user_message(const std::string& instruction, const std::string& context) {
    return "【指令】\n" + core::trim_unicode(instruction) + "\n\n【上下文】\n" + core::trim_unicode(context);
}

// Works in three passes: whole blocks go first, then everything up to the last closing tag still
// left, then leftover tags. For "plan</think>answer" the first pass finds no block, the second
// cuts through the closing tag, and "answer" remains. An opening tag without a close loses just
// the tag: "<think>answer" also gives "answer".
std::string strip_reasoning(const std::string& content) {
    std::string work = think_block_regex().replace_all(content, "");
    std::optional<Match> last_close;
    for (const auto& m : think_tag_regex().find_all(work))
        if (work.compare(m.begin, 2, "</") == 0) last_close = m;
    // A closing tag that survived the block pass had no opening tag before it, so the text ahead
    // of it is taken as reasoning.
    if (last_close) work = work.substr(last_close->end);
    work = core::trim_unicode(think_tag_regex().replace_all(work, ""));
    // A reply that was nothing but a block, such as "<think>a</think>", comes back trimmed with
    // its tags, so the caller does not get an empty answer for it.
    return work.empty() ? core::trim_unicode(content) : work;
}

// Does not look at the enabled switch; callers that must respect it go through
// require_polish_config first.
Result<std::string> polish_chat(const VoicePolishConfig& c, const std::vector<ChatMessage>& messages) {
    auto content = TRY(chat_completion({c.base_url, c.api_key, c.model}, messages, {.temperature = 0.3, .failure_label = "润色失败"}));
    return strip_reasoning(content);
}

Result<void> test_polish_connection(const VoicePolishConfig& c) {
    // Just the key is tested, so settings can be tried out before the service is switched on.
    if (core::trim_unicode(c.api_key).empty()) return std::unexpected(AppError::invalid_input(core::say("voice.key_empty", "API Key 不能为空")));
    // The reply's text is dropped: a request that succeeds is the whole result.
    TRY(polish_chat(c, {{"system", std::string(kChatTestSystemPrompt)}, {"user", std::string(kChatTestUserMessage)}}));
    return {};
}

Result<std::string> polish_text(database::Database& db, const std::string& text) {
    auto c = TRY(require_polish_config(db));
    // The skill is looked up before anything is sent, so an unknown id costs no request.
    for (const auto& skill : builtin_skills())
        if (skill.id == c.skill_id)
            return polish_chat(c, {{"system", append_user_memory(skill.system_prompt, c.user_memory)}, {"user", text}});
    return std::unexpected(AppError::custom(core::say("voice.no_skill", "未找到内置技能")));
}

Result<std::string> voice_chat(database::Database& db, const std::vector<ChatMessage>& messages) {
    auto c = TRY(require_polish_config(db));
    // Tested after the settings, so an empty list sent to a switched-off service reports the
    // switch.
    if (messages.empty()) return std::unexpected(AppError::invalid_input(core::say("voice.messages_empty", "messages 不能为空")));
    return polish_chat(c, messages);
}

Result<std::string> assistant_run(database::Database& db, const std::string& instruction, const std::string& context) {
    auto c = TRY(require_polish_config(db));
    // With a blank context the instruction goes out as it is, without the section headings and
    // untrimmed.
    std::string user = core::trim_unicode(context).empty() ? instruction : assistant_user_message(instruction, context);
    return polish_chat(c, {{"system", append_user_memory(assistant_prompt(), c.user_memory)}, {"user", std::move(user)}});
}

}  // namespace tarnlex::voice
