/*
 * Reads one stream chunk into the few facts the translation needs, by a scan of the bytes or from
 * a parsed document. scan_json walks the payload and asks ChatPicker what each key and element is,
 * and the picker answers with a slot and the string or counter its value goes to. ChunkReader
 * stands in front of that scan and remembers the bytes around the last plain text, so a chunk of
 * the same shape costs two comparisons and a check of its text. A fact added to the picker belongs
 * in chunk_facts, clear_facts and the reader's test for a plain text too.
 */
#include "proxies/anthropic_chat/chunk_scan.h"

#include "core/json_scan.h"
#include "core/json_utils.h"
#include "proxies/json_fields.h"

namespace tarnlex::proxies::anthropic_chat {

namespace {

// Where a value sits, as far as the translation cares.
enum class ChatSlot : std::uint8_t { None, Top, Usage, Choices, FirstChoice, Delta, Tokens, Finish, Content, Reasoning };

// What the translation reads of a chunk, and where each value goes.
struct ChatPicker {
    using Slot = ChatSlot;
    ChunkFacts& facts;

    // Returning false gives the chunk up, and the caller then needs the full parser. Each known
    // key of an object has its own bit, by which a repeat can be told: "reasoning_content" and
    // "reasoning" share a slot but have bits 2 and 4, so a delta holding both is no repeat.
    bool member(Slot object, std::string_view key, Slot& child, unsigned& bit) {
        switch (object) {
            case Slot::Top:
                // The key alone decides, before its value is seen, so even "error": null goes to
                // the parser.
                if (key == "error") return false;
                if (key == "usage") child = Slot::Usage, bit = 1;
                else if (key == "choices") child = Slot::Choices, bit = 2;
                break;
            case Slot::Usage:
                if (key == "completion_tokens") child = Slot::Tokens, bit = 1;
                break;
            case Slot::FirstChoice:
                if (key == "finish_reason") child = Slot::Finish, bit = 1;
                else if (key == "delta") child = Slot::Delta, bit = 2;
                break;
            case Slot::Delta:
                if (key == "tool_calls") return false;
                if (key == "content") child = Slot::Content, bit = 1;
                else if (key == "reasoning_content") child = Slot::Reasoning, bit = 2;
                else if (key == "reasoning") child = Slot::Reasoning, bit = 4;
                break;
            default: break;
        }
        return true;
    }
    // Further choices get no slot, so their text is passed over, as chunk_facts reads only element
    // 0.
    Slot element(Slot array, bool first) const { return array == Slot::Choices && first ? Slot::FirstChoice : Slot::None; }
    void begin(Slot slot, core::JsonKind) {
        if (slot == Slot::Usage) facts.usage = true;
    }
    void scalar(Slot slot, core::JsonKind kind) {
        if (slot == Slot::Usage) facts.usage = kind != core::JsonKind::Null;
    }
    std::string& decoded;  // a content in another form than the one it goes out in
    std::string& decoded_reasoning;

    // Takes text that already has the outgoing escapes, straight into the facts. A finish reason
    // has no place here, because it is kept decoded.
    std::string* written(Slot slot) {
        if (slot == Slot::Content) return &facts.content_json;
        if (slot == Slot::Reasoning) return &facts.reasoning_json;
        return nullptr;
    }
    std::string* text(Slot slot) {
        if (slot == Slot::Content) return &decoded;
        if (slot == Slot::Reasoning) return &decoded_reasoning;
        // Engaging the optional first makes an empty finish reason count as present, as it does in
        // chunk_facts.
        if (slot == Slot::Finish) return &facts.finish_reason.emplace();
        return nullptr;
    }
    void count(Slot slot, std::uint64_t value) {
        if (slot == Slot::Tokens) facts.completion_tokens = value;
    }
    std::string_view* content_body = nullptr;  // where the content's bytes between its quotes go, when asked
    void spanned(Slot slot, std::string_view body) {
        if (slot == Slot::Content && content_body) *content_body = body;
    }
};

void clear_facts(ChunkFacts& facts) {
    facts.completion_tokens.reset();
    facts.finish_reason.reset();
    facts.content_json.clear();
    facts.reasoning_json.clear();
    facts.usage = false;
}

// scan_chunk, giving the content's bytes between its quotes too (a view of payload; null when
// there was no content text).
ChunkScan scan_chunk_spanned(std::string_view payload, ChunkFacts& facts, std::string_view* content_body) {
    // Cleared, not replaced: a caller that reuses `facts` keeps the content's storage.
    clear_facts(facts);
    std::string decoded, decoded_reasoning;
    ChatPicker picker{facts, decoded, decoded_reasoning, content_body};
    const core::JsonScan scan = core::scan_json(payload, picker);
    // A scan that gave up halfway may have filled some facts already, and none of them may reach
    // the caller.
    if (scan != core::JsonScan::Picked) {
        clear_facts(facts);
    } else {
        // Only when something was decoded: content_json_of clears its target, and would wipe a
        // text that was written there directly.
        if (!decoded.empty()) content_json_of(decoded, facts.content_json);
        if (!decoded_reasoning.empty()) content_json_of(decoded_reasoning, facts.reasoning_json);
    }
    return scan == core::JsonScan::Picked ? ChunkScan::Facts : scan == core::JsonScan::NotAnObject ? ChunkScan::NotAChunk : ChunkScan::NeedsFullParse;
}

}  // namespace

// The encoder puts quotes around the text, and both are taken off again: a"b is written as "a\"b"
// and leaves a\"b. Clearing first makes sure that the first character removed is that opening
// quote.
void content_json_of(std::string_view text, std::string& into) {
    into.clear();
    core::append_json_string(into, text);
    into.pop_back();
    into.erase(0, 1);
}

ChunkScan scan_chunk(std::string_view payload, ChunkFacts& facts) { return scan_chunk_spanned(payload, facts, nullptr); }

ChunkScan ChunkReader::scan(std::string_view payload, ChunkFacts& facts) {
    // The size test keeps the two matches from overlapping. With 30 bytes before and 6 after, a
    // payload of 33 could pass both, and the length below would wrap around.
    if (shaped_ && payload.size() >= before_.size() + after_.size() && payload.starts_with(before_) && payload.ends_with(after_)) {
        const std::string_view text = payload.substr(before_.size(), payload.size() - before_.size() - after_.size());
        // A quote of its own would end the string sooner, and the members after it would differ.
        if (core::is_written_json_text(text)) {
            clear_facts(facts);
            facts.content_json.assign(text);
            return ChunkScan::Facts;
        }
    }
    std::string_view body;
    const ChunkScan scan = scan_chunk_spanned(payload, facts, &body);
    // Any other fact would sit in the remembered bytes, and the quick path above, which reports a
    // text alone, would lose it for each chunk that matched.
    const bool text_alone = !facts.completion_tokens && !facts.finish_reason && facts.reasoning_json.empty() && !facts.usage;
    if (scan == ChunkScan::Facts && text_alone && body.data()) {
        // The body is a view into payload, so the difference of the pointers is its offset. The
        // quotes stay with the frame: {"content":"Hi"} gives {"content":" before and "} after.
        const auto at = static_cast<std::size_t>(body.data() - payload.data());
        before_.assign(payload.substr(0, at));
        after_.assign(payload.substr(at + body.size()));
        shaped_ = true;
    }
    return scan;
}

ChunkFacts chunk_facts(const nlohmann::json& chunk) {
    ChunkFacts facts;
    if (const auto* usage = member(chunk, "usage"); usage && !usage->is_null()) {
        facts.usage = true;
        // The unsigned test comes first because a count above INT64_MAX would turn negative in the
        // signed comparison.
        if (const auto* tokens = member(*usage, "completion_tokens");
            tokens && tokens->is_number_integer() && (tokens->is_number_unsigned() || tokens->get<std::int64_t>() >= 0))
            facts.completion_tokens = tokens->get<std::uint64_t>();
    }
    const auto* choices = member(chunk, "choices");
    if (!choices || !choices->is_array() || choices->empty()) return facts;
    const auto& choice = (*choices)[0];
    if (const auto* reason = member(choice, "finish_reason"); reason && reason->is_string()) facts.finish_reason = reason->get<std::string>();
    if (const auto* delta = member(choice, "delta")) {
        if (const auto* content = member(*delta, "content"); content && content->is_string())
            content_json_of(content->get_ref<const std::string&>(), facts.content_json);
        // When both keys hold text the later one, "reasoning", wins; an empty one is skipped so
        // that it cannot wipe the other.
        for (const char* key : {"reasoning_content", "reasoning"})
            if (const auto* reasoning = member(*delta, key); reasoning && reasoning->is_string() && !reasoning->get_ref<const std::string&>().empty())
                content_json_of(reasoning->get_ref<const std::string&>(), facts.reasoning_json);
    }
    return facts;
}

}  // namespace tarnlex::proxies::anthropic_chat
