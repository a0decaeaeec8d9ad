#include "proxies/anthropic_chat/chunk_scan.h"

#include "proxies/json_fields.h"

namespace tarnlex::proxies::anthropic_chat {

namespace {

// Where a value sits, as far as the translation cares.
enum class Slot : std::uint8_t { None, Top, Usage, Choices, FirstChoice, Delta, Tokens, Finish, Content };

// Nesting the scan follows before it leaves a chunk to the parser.
constexpr int kScanDepth = 32;

class ChunkScanner {
public:
    ChunkScanner(std::string_view text, ChunkFacts& facts) : p_(text.data()), end_(text.data() + text.size()), facts_(facts) {}

    ChunkScan run() {
        skip_blank();
        const bool is_object = p_ != end_ && *p_ == '{';
        const bool ok = value(is_object ? Slot::Top : Slot::None, 0);
        if (handoff_) return ChunkScan::NeedsFullParse;
        skip_blank();
        // Valid JSON that is not an object is skipped like invalid JSON.
        return ok && p_ == end_ && is_object ? ChunkScan::Facts : ChunkScan::NotAChunk;
    }

private:
    bool fail() { return false; }
    bool hand_over() {
        handoff_ = true;
        return false;
    }

    void skip_blank() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return fail();
        p_ += word.size();
        return true;
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    bool code_unit(unsigned& unit) {
        if (end_ - p_ < 4) return fail();
        unit = 0;
        for (int i = 0; i < 4; ++i) {
            const int h = hex(p_[i]);
            if (h < 0) return fail();
            unit = unit << 4 | static_cast<unsigned>(h);
        }
        p_ += 4;
        return true;
    }

    static void append_utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | cp >> 6);
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | cp >> 12);
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | cp >> 18);
            out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // A string after its opening quote. `view` (when given) gets the text: the raw bytes when it
    // holds no escape, else `out` decoded; without `view`, `out` (when given) gets the decoded
    // text; with neither the string is only checked. The bytes themselves are valid UTF-8 (the
    // line was made so).
    bool string(std::string* out, std::string_view* view) {
        const char* run = p_;
        skip_plain();
        if (p_ == end_) return fail();
        if (*p_ == '"') {
            if (view) *view = std::string_view(run, static_cast<std::size_t>(p_ - run));
            else if (out) out->assign(run, p_);
            ++p_;
            return true;
        }
        if (out) out->assign(run, p_);
        while (p_ != end_) {
            if (*p_ == '"') {
                ++p_;
                if (view) *view = *out;  // keys decode into a buffer of their own
                return true;
            }
            if (*p_ != '\\' || !escape(out)) return fail();
            run = p_;
            skip_plain();
            if (out) out->append(run, p_);
        }
        return fail();
    }

    // Past the bytes that stand for themselves in a string.
    void skip_plain() {
        while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
    }

    // One escape at p_ (the backslash), appended decoded to `out` when given.
    bool escape(std::string* out) {
        if (++p_ == end_) return fail();
        const char e = *p_++;
        char plain = 0;
        switch (e) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': {
                unsigned unit = 0;
                if (!code_unit(unit)) return false;
                if (unit >= 0xDC00 && unit <= 0xDFFF) return fail();  // a low surrogate alone
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    unsigned low = 0;
                    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail();
                    p_ += 2;
                    if (!code_unit(low) || low < 0xDC00 || low > 0xDFFF) return fail();
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                }
                if (out) append_utf8(*out, unit);
                return true;
            }
            default: return fail();
        }
        if (out) *out += plain;
        return true;
    }

    bool number(Slot slot) {
        bool negative = false;
        if (*p_ == '-') {
            negative = true;
            ++p_;
        }
        if (p_ == end_ || *p_ < '0' || *p_ > '9') return fail();
        std::uint64_t magnitude = 0;
        bool overflow = false;
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
                const auto digit = static_cast<std::uint64_t>(*p_ - '0');
                if (magnitude > (UINT64_MAX - digit) / 10) overflow = true;
                magnitude = magnitude * 10 + digit;
                ++p_;
            }
        }
        bool integral = true;
        if (p_ != end_ && *p_ == '.') {
            integral = false;
            ++p_;
            if (p_ == end_ || *p_ < '0' || *p_ > '9') return fail();
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            integral = false;
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_ || *p_ < '0' || *p_ > '9') return fail();
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        }
        // The parser reads an integer too large for 64 bits as a floating-point number, and a
        // negative one is no count; "-0" is the integer 0.
        if (slot == Slot::Tokens && integral && !overflow && (!negative || magnitude == 0)) facts_.completion_tokens = magnitude;
        return true;
    }

    // The slot of a member's value, given the object's slot and the key; a key the translation
    // reads may appear once per object (the parser keeps the last of repeated keys).
    bool member_slot(Slot object, std::string_view key, unsigned& seen, Slot& child) {
        child = Slot::None;
        unsigned bit = 0;
        switch (object) {
            case Slot::Top:
                if (key == "error") return hand_over();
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
                if (key == "tool_calls") return hand_over();
                if (key == "content") child = Slot::Content, bit = 1;
                break;
            default: break;
        }
        if (bit) {
            if (seen & bit) return hand_over();
            seen |= bit;
        }
        return true;
    }

    bool object(Slot slot, int depth) {
        ++p_;
        skip_blank();
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            return true;
        }
        unsigned seen = 0;
        std::string key_buffer;
        for (;;) {
            skip_blank();
            if (p_ == end_ || *p_ != '"') return fail();
            ++p_;
            std::string_view key;
            if (!string(&key_buffer, &key)) return false;
            skip_blank();
            if (p_ == end_ || *p_ != ':') return fail();
            ++p_;
            Slot child;
            if (!member_slot(slot, key, seen, child)) return false;
            if (!value(child, depth + 1)) return false;
            skip_blank();
            if (p_ == end_) return fail();
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ != '}') return fail();
            ++p_;
            return true;
        }
    }

    bool array(Slot slot, int depth) {
        ++p_;
        skip_blank();
        if (p_ != end_ && *p_ == ']') {
            ++p_;
            return true;
        }
        for (bool first = true;; first = false) {
            if (!value(slot == Slot::Choices && first ? Slot::FirstChoice : Slot::None, depth + 1)) return false;
            skip_blank();
            if (p_ == end_) return fail();
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ != ']') return fail();
            ++p_;
            return true;
        }
    }

    bool value(Slot slot, int depth) {
        if (depth > kScanDepth) return hand_over();
        skip_blank();
        if (p_ == end_) return fail();
        switch (*p_) {
            case '{': return object(slot, depth);
            case '[': return array(slot, depth);
            case '"': {
                ++p_;
                if (slot == Slot::Content) return string(&facts_.content, nullptr);
                if (slot == Slot::Finish) {
                    facts_.finish_reason.emplace();
                    return string(&*facts_.finish_reason, nullptr);
                }
                return string(nullptr, nullptr);
            }
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            default:
                if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return number(slot);
                return fail();
        }
    }

    const char* p_;
    const char* end_;
    ChunkFacts& facts_;
    bool handoff_ = false;
};

}  // namespace

ChunkScan scan_chunk(std::string_view payload, ChunkFacts& facts) {
    // Cleared, not replaced: a caller that reuses `facts` keeps the content's storage.
    auto clear = [&] {
        facts.completion_tokens.reset();
        facts.finish_reason.reset();
        facts.content.clear();
    };
    clear();
    ChunkScanner scanner(payload, facts);
    const ChunkScan result = scanner.run();
    if (result != ChunkScan::Facts) clear();
    return result;
}

ChunkFacts chunk_facts(const nlohmann::json& chunk) {
    ChunkFacts facts;
    if (const auto* usage = member(chunk, "usage"); usage && !usage->is_null()) {
        if (const auto* tokens = member(*usage, "completion_tokens");
            tokens && tokens->is_number_integer() && (tokens->is_number_unsigned() || tokens->get<std::int64_t>() >= 0))
            facts.completion_tokens = tokens->get<std::uint64_t>();
    }
    const auto* choices = member(chunk, "choices");
    if (!choices || !choices->is_array() || choices->empty()) return facts;
    const auto& choice = (*choices)[0];
    if (const auto* reason = member(choice, "finish_reason"); reason && reason->is_string()) facts.finish_reason = reason->get<std::string>();
    if (const auto* delta = member(choice, "delta"))
        if (const auto* content = member(*delta, "content"); content && content->is_string()) facts.content = content->get<std::string>();
    return facts;
}

}  // namespace tarnlex::proxies::anthropic_chat
