/*
 * Asks a chat model for likely next prompts and reads its free-form answer back into a bounded
 * list. generate_suggestions is the full path: stored settings are loaded and checked, the context
 * is cut and then masked, the prompt is filled in, and the answer goes through parse_suggestions.
 * Settings travel both as a JSON record and as separate text entries in the settings store; the
 * count is clamped on saving and again before use, because loading does not clamp it.
 */
#include "voice/suggestion.h"

#include <fmt/format.h>

#include <charconv>

#include "core/json_utils.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "core/text.h"
#include "database/json_fields.h"
#include "voice/chat_completion.h"
#include "voice/embedded_texts.h"
#include "voice/limits.h"
#include "voice/pattern.h"
#include "voice/polish.h"
#include "voice/stored.h"

namespace tarnlex::voice {

namespace {

// The replacement is a view, so its text must outlive the rule; the tables below pass string
// literals.
struct Rule {
    Pattern pattern;
    std::string_view replacement;
};

std::vector<Rule> make_rules(std::initializer_list<std::pair<std::string_view, std::string_view>> list) {
    std::vector<Rule> out;
    for (const auto& [p, r] : list) out.push_back({Pattern(p), r});
    return out;
}

// Published token shapes of the vendors, then the generic key=value, header and URL forms.
const std::vector<Rule>& secret_rules() {
    // Later rules see the output of earlier ones. `token=sk-` followed by 16 or more key
    // characters first becomes `token=[已脱敏:密钥]`; the key=value rule then takes that marker as the
    // value and leaves `token=[已脱敏]`.
    static const std::vector<Rule> rules = make_rules({
        {"(?s)-----BEGIN [A-Z ]*PRIVATE KEY-----.*?-----END [A-Z ]*PRIVATE KEY-----", "[已脱敏:私钥]"},
        {"sk-[A-Za-z0-9_-]{16,}", "[已脱敏:密钥]"},
        {"gh[pousr]_[A-Za-z0-9]{20,}", "[已脱敏:密钥]"},
        {"glpat-[A-Za-z0-9_-]{16,}", "[已脱敏:密钥]"},
        {"AKIA[0-9A-Z]{16}", "[已脱敏:密钥]"},
        {"AIza[0-9A-Za-z_-]{35}", "[已脱敏:密钥]"},
        {"xox[baprs]-[0-9A-Za-z-]{10,}", "[已脱敏:密钥]"},
        {"eyJ[A-Za-z0-9_-]*\\.eyJ[A-Za-z0-9_-]*\\.[A-Za-z0-9_-]+", "[已脱敏:JWT]"},
        {"(?i)(authorization\\s*:\\s*(?:bearer|basic)\\s+)[A-Za-z0-9._\\-+/=]+", "${1}[已脱敏:凭据]"},
        {"(?i)\\b(password|passwd|pwd|secret|token|api[_-]?key|apikey|access[_-]?key|client[_-]?secret)(\\s*[:=]\\s*)[\"']?[^\\s\"',]+",
         "${1}${2}[已脱敏]"},
        {"(?i)\\b(mysql|postgres|postgresql|redis|mongodb|amqp|ftp)(://[^:/@\\s]+:)[^@/\\s]+(@)", "${1}${2}[已脱敏]${3}"},
    });
    return rules;
}

// The number rules take the character before a number and the one after it into the match
// (first written `(^|\D)N(\D|$)`), so a number right after a masked one is left alone. Here the
// character before is a look-behind that the search has not passed yet (`(?!\G)`): the same
// matches, but the search can skip ahead to digits instead of trying every character.
std::vector<Rule> make_pii_rules(CharacterClasses classes) {
    std::vector<Rule> out;
    out.push_back({Pattern("[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,}", classes), "[已脱敏:邮箱]"});
    constexpr std::pair<std::string_view, std::string_view> numbers[] = {
        {"(\\d{17}[\\dXx])", "[已脱敏:身份证]${2}"},
        {"(1[3-9]\\d{9})", "[已脱敏:手机]${2}"},
        {"(\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3})", "[已脱敏:IP]${2}"},
    };
    // The leading group does not capture, so ${1} is the number and ${2} the character after it,
    // which the replacement puts back: an 11-digit number and a comma become the marker and the
    // same comma.
    for (const auto& [number, replacement] : numbers)
        out.push_back({Pattern(fmt::format("(?:^|(?!\\G)(?<!\\d)){}(\\D|$)", number), classes), replacement});
    return out;
}

// Digits of other scripts are rare; without them the ASCII forms give the same result, faster.
const std::vector<Rule>& pii_rules(std::string_view valid_text) {
    // The look-behind tests the character just consumed, so a match is a digit outside ASCII, such
    // as a fullwidth one; other non-ASCII text keeps the faster rules.
    static const Pattern other_digit("[^\\x00-\\x7f](?<=\\d)");
    static const std::vector<Rule> unicode = make_pii_rules(CharacterClasses::unicode);
    static const std::vector<Rule> ascii = make_pii_rules(CharacterClasses::ascii);
    return other_digit.found_in(valid_text, Utf8::valid) ? unicode : ascii;
}

// Strict u8 text: digits with one optional leading "+".
std::optional<std::uint8_t> parse_u8(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be consumed, so "3x" fails, and "256" parses but is out of range.
    // from_chars accepts no sign here, which refuses "-1" and "++5".
    if (ec != std::errc() || end != text.data() + text.size() || value > 255) return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

bool suggestion_length_ok(const std::string& s) {
    // Counted in characters, not bytes: "继续" is six bytes but two characters, and passes.
    auto n = core::utf8_length(s);
    return n >= 2 && n <= 100;
}

std::vector<std::string> strings_of_array(const std::string& text) {
    std::vector<std::string> out;
    auto parsed = core::parse_json(text);
    // An empty result tells parse_suggestions to try its next reading. Unsuitable items are
    // skipped one by one, so ["好", 5, "run tests"] still yields "run tests".
    if (!parsed.is_array()) return out;
    for (const auto& item : parsed) {
        if (!item.is_string()) continue;
        auto s = core::trim_unicode(item.get<std::string>());
        if (suggestion_length_ok(s)) out.push_back(std::move(s));
    }
    return out;
}

// Strips leading list markers, then quotes and commas at both ends.
std::string clean_suggestion_line(std::string_view line) {
    std::string s = core::trim_unicode(line);
    std::string_view v = s;
    static constexpr std::string_view kBullet = "\u2022";
    for (;;) {
        if (!v.empty() && (std::isdigit(static_cast<unsigned char>(v[0])) || std::string_view(")*-. ").find(v[0]) != std::string_view::npos))
            v.remove_prefix(1);
        else if (v.starts_with(kBullet)) v.remove_prefix(kBullet.size());
        else break;
    }
    static constexpr std::string_view kQuotes[] = {"\"", "'", ",", "\u201C", "\u201D"};
    // Removing one mark can expose another, so passes repeat until one changes nothing. For
    // `"继续",` the first pass takes the opening quote and the comma, the second takes the closing
    // quote.
    for (bool changed = true; changed;) {
        changed = false;
        for (auto q : kQuotes) {
            if (v.starts_with(q)) v.remove_prefix(q.size()), changed = true;
            if (v.ends_with(q)) v.remove_suffix(q.size()), changed = true;
        }
    }
    return core::trim_unicode(v);
}

std::string unfence(std::string answer) {
    // Works on the exact ends of the text, which suggestion_chat has already trimmed. The whole
    // opening line goes, language tag included; a fence with no line break after it leaves
    // nothing.
    if (!answer.starts_with("```")) return answer;
    auto nl = answer.find('\n');
    std::string rest = nl == std::string::npos ? std::string() : answer.substr(nl + 1);
    while (rest.ends_with("```")) rest.resize(rest.size() - 3);
    return core::trim_unicode(rest);
}

}  // namespace

constexpr auto fields_of(const SuggestionConfig*) {
    using C = SuggestionConfig;
    // These names are the JSON keys that suggestion_config_from_json reads by hand, so a renamed
    // key must change in both places.
    return std::tuple{core::field("enabled", &C::enabled), core::field("baseUrl", &C::base_url),
                      core::field("apiKey", &C::api_key),  core::field("model", &C::model),
                      core::field("count", &C::count),     core::field("extraInstructions", &C::extra_instructions)};
}
core::RecordType record_type(const SuggestionConfig*) { return core::record_type_of<SuggestionConfig>("SuggestionConfig"); }
nlohmann::ordered_json to_json(const SuggestionConfig& c) { return core::record_json(c); }

Result<SuggestionConfig> suggestion_config_from_json(const nlohmann::json& value) {
    auto r = TRY(database::json_fields::FieldReader::of(value, "SuggestionConfig"));
    SuggestionConfig c;
    c.enabled = TRY(r.boolean("enabled"));
    c.base_url = TRY(r.text("baseUrl"));
    c.api_key = TRY(r.text("apiKey"));
    c.model = TRY(r.text("model"));
    auto count = value.find("count");
    if (count == value.end()) return std::unexpected(AppError::json("missing field `count`"));
    // The type test comes first because get throws on a non-number. 3.0 is refused as a float and
    // 300 as too large, while 0 passes here and is raised to 1 by the later clamp.
    if (!count->is_number_integer() || count->get<std::int64_t>() < 0 || count->get<std::int64_t>() > 255)
        return std::unexpected(AppError::json("invalid value: expected u8 at field `count`"));
    c.count = static_cast<std::uint8_t>(count->get<std::int64_t>());
    c.extra_instructions = TRY(r.text("extraInstructions"));
    return c;
}

Result<SuggestionConfig> load_suggestion_config(database::Database& db) {
    SuggestionConfig c;
    c.enabled = TRY(stored_switch(db, "suggestion.enabled", false));
    c.base_url = TRY(stored_text(db, "suggestion.baseUrl", default_chat_base_url(), true));
    c.api_key = TRY(stored_text(db, "suggestion.apiKey", "", false));
    // The fallback is the struct's own default; stored_text returns a separate string, so
    // assigning over it is sound. An empty stored model or base URL counts as absent, while an
    // empty key stays empty.
    c.model = TRY(stored_text(db, "suggestion.model", c.model, true));
    // Absent or malformed text keeps the default of 3 instead of failing the load.
    if (auto count = TRY(stored(db, "suggestion.count")))
        if (auto n = parse_u8(*count)) c.count = *n;
    c.extra_instructions = TRY(stored_text(db, "suggestion.extraInstructions", "", false));
    return c;
}

Result<void> save_suggestion_config(database::Database& db, const SuggestionConfig& c) {
    TRY(store(db, "suggestion.enabled", c.enabled ? "true" : "false"));
    TRY(store(db, "suggestion.baseUrl", c.base_url));
    TRY(store(db, "suggestion.apiKey", c.api_key));
    TRY(store(db, "suggestion.model", c.model));
    TRY(store(db, "suggestion.count", std::to_string(clamp_suggestion_count(c.count))));
    TRY(store(db, "suggestion.extraInstructions", c.extra_instructions));
    return {};
}

unsigned clamp_suggestion_count(unsigned count) { return count == 0 ? 1 : count > 6 ? 6 : count; }

std::string cut_context(const std::string& context) {
    auto n = core::utf8_length(context);
    if (n <= limits::kSuggestionContextChars) return context;
    // The prefix covers the characters to drop, and its byte size is the offset of the first one
    // kept, so no multi-byte character is split. With a limit of 8000, a text of 8200 loses its
    // first 200.
    auto head = core::utf8_prefix(context, n - limits::kSuggestionContextChars);
    return context.substr(head.size());
}

std::string redact(const std::string& text) {
    // Checked once for all the rules; a stray byte must not switch the masking off.
    std::string out = core::is_valid_utf8(text) ? text : core::lossy_utf8(text);
    // Choosing before the secret rules run is enough: their markers add no digits.
    const auto& pii = pii_rules(out);
    // Two buffers taking turns: a rule that masks something writes into the other one.
    std::string spare;
    auto apply = [&](const Rule& rule) {
        if (rule.pattern.replace_all_into(out, rule.replacement, spare, Utf8::valid)) out.swap(spare);
    };
    for (const auto& rule : secret_rules()) apply(rule);
    for (const auto& rule : pii) apply(rule);
    return out;
}

std::string suggestion_prompt(unsigned count, const std::string& extra_instructions) {
    // Filled in before the user's text is appended, so a literal "{count}" in the extra
    // instructions stays as typed.
    std::string prompt = core::replace_all(embedded::suggestion_txt, "{count}", std::to_string(count));
    auto extra = core::trim_unicode(extra_instructions);
    if (!extra.empty()) prompt += "\n\n用户额外偏好（请遵守）：\n" + extra;
    return prompt;
}

std::vector<std::string> parse_suggestions(const std::string& answer, unsigned count) {
    const std::string cleaned = unfence(answer);
    std::vector<std::string> found = strings_of_array(cleaned);
    if (found.empty()) {
        // Takes the span from the first "[" to the last "]", so an array with a sentence before or
        // after it can still be parsed.
        auto open = cleaned.find('[');
        auto close = cleaned.rfind(']');
        if (open != std::string::npos && close != std::string::npos && close > open)
            found = strings_of_array(cleaned.substr(open, close - open + 1));
    }
    if (found.empty()) {
        std::size_t start = 0;
        // Start may equal the size after a final line break; that last empty line is dropped by
        // the length check.
        while (start <= cleaned.size()) {
            auto nl = cleaned.find('\n', start);
            std::string_view line(cleaned.data() + start, (nl == std::string::npos ? cleaned.size() : nl) - start);
            if (line.ends_with('\r')) line.remove_suffix(1);
            auto s = clean_suggestion_line(line);
            if (suggestion_length_ok(s)) found.push_back(std::move(s));
            if (nl == std::string::npos) break;
            start = nl + 1;
        }
    }
    if (found.size() > count) found.resize(count);
    return found;
}

Result<std::string> suggestion_chat(const SuggestionConfig& c, const std::string& system, const std::string& user) {
    auto content = TRY(chat_completion({c.base_url, c.api_key, c.model}, {{"system", system}, {"user", user}},
                                       {.temperature = 0.7, .failure_label = "生成建议失败"}));
    return core::trim_unicode(content);
}

Result<void> test_suggestion_connection(const SuggestionConfig& c) {
    // The enabled switch is not consulted, so settings can be tried before being turned on. The
    // reply's text is discarded; only the success of the call counts.
    if (core::trim_unicode(c.api_key).empty()) return std::unexpected(AppError::invalid_input(core::say("voice.key_empty", "API Key 不能为空")));
    TRY(suggestion_chat(c, std::string(kChatTestSystemPrompt), std::string(kChatTestUserMessage)));
    return {};
}

Result<std::vector<std::string>> generate_suggestions(database::Database& db, const std::string& context) {
    auto c = TRY(load_suggestion_config(db));
    if (!c.enabled) return std::unexpected(AppError::invalid_input(core::say("voice.suggestions_off", "下一步建议未启用")));
    if (core::trim_unicode(c.api_key).empty()) return std::unexpected(AppError::invalid_input(core::say("voice.suggestions_no_key", "下一步建议 API Key 未配置")));
    const std::string cut = cut_context(context);
    // A blank context is a success with no suggestions, and no request is sent.
    if (core::trim_unicode(cut).empty()) return std::vector<std::string>{};
    // One value serves both as the number asked for and as the cap on the answer; a stored "200"
    // becomes 6 here.
    const unsigned count = clamp_suggestion_count(c.count);
    auto answer = TRY(suggestion_chat(c, suggestion_prompt(count, c.extra_instructions), redact(cut)));
    return parse_suggestions(answer, count);
}

}  // namespace tarnlex::voice
