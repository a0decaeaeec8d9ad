/*
 * Reads one JSON line in a single forward pass without building a tree, noting head fields and
 * what its content holds. scan_line sorts out blank, marked and badly encoded lines, then runs a
 * Scanner whose object, member, value and array methods call one another and write into the
 * LineScan as they go. The result counts only if the whole line was read: malformed input gives an
 * empty one, and forms the scan does not follow are marked Unsure, with the head taken from
 * read_line_head instead.
 */
#include "transcripts/line_scan.h"

#include "core/text.h"

namespace tarnlex::transcripts::claude_sessions {
namespace {

// Deeper nesting is rare in a transcript line; such a line is left to the full parser.
constexpr int kFollowedDepth = 64;
// Longer numbers, and any with an exponent, may not fit a double, which the parser refuses.
constexpr std::size_t kPlainNumberChars = 300;

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// The characters core::trim takes away.
bool is_blank_char(unsigned c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One JSON string as the scan needs it: its raw text between the quotes, whether it has any
// escape, and whether it holds anything but blanks once unescaped.
struct RawString {
    // A view into the scanned line with its escapes left in, so it equals the real text only when
    // `escaped` is false.
    std::string_view raw;
    bool escaped = false;
    bool nonblank = false;
};

// Where a value sits, as far as the facts go.
enum class Place { Other, Top, Message, Content, Element };

// What the last "type", "text" and "thinking" members of one content element were.
struct Element {
    // Empty when the last "type" was missing or not a string.
    std::optional<std::string_view> type;
    bool text = false, thinking = false;  // a string with more than blanks
};

// Each reading method starts at the first character of what it reads and leaves p_ just past it.
// False stops the whole scan, for malformed text and for giving up alike; `unsure` tells them
// apart.
class Scanner {
public:
    Scanner(std::string_view line, LineScan& out) : p_(line.data()), end_(line.data() + line.size()), out_(out) {}

    // False when the line is not one JSON object; `unsure` tells whether the answer can be trusted.
    bool run() {
        skip_space();
        if (p_ == end_ || *p_ != '{') return false;
        if (!object(Place::Top, nullptr)) return false;
        skip_space();
        return p_ == end_;
    }
    bool unsure = false;
    // A message object with content of its own decides alone; the top-level content counts only
    // without one.
    bool has_tool_result() const { return message_is_object_ && message_has_content_ ? in_message_ : in_top_; }

private:
    // The read_line_head rules, mirrored: the key last seen at each depth.
    static constexpr int kTracked = 5;
    // Depth 4 is the deepest the rules ask about, so deeper keys are not kept and read as empty.
    std::string_view key_at(int depth) const { return depth >= 0 && depth < kTracked ? keys_[depth] : std::string_view(); }

    void skip_space() {
        while (p_ != end_ && is_json_space(*p_)) ++p_;
    }

    bool give_up() {
        unsure = true;
        return false;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
        p_ += word.size();
        return true;
    }

    bool number() {
        const char* start = p_;
        if (p_ != end_ && *p_ == '-') ++p_;
        if (p_ == end_) return false;
        if (*p_ == '0') {
            // A leading zero ends the integer part: in "012" the caller then meets '1' where it
            // needs a comma or a closing bracket, and refuses the line.
            ++p_;
        } else if (*p_ >= '1' && *p_ <= '9') {
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        } else {
            return false;
        }
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) return give_up();
        if (static_cast<std::size_t>(p_ - start) > kPlainNumberChars) return give_up();
        return true;
    }

    // At the opening quote.
    bool string(RawString& s) {
        ++p_;
        const char* start = p_;
        for (;;) {
            if (p_ == end_) return false;
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') break;
            if (c < 0x20) return false;
            if (c != '\\') {
                if (!is_blank_char(c)) s.nonblank = true;
                ++p_;
                continue;
            }
            s.escaped = true;
            if (++p_ == end_) return false;
            const char e = *p_++;
            switch (e) {
                case '/': out_.escaped_ascii = true; [[fallthrough]];
                case '"':
                case '\\':
                case 'b': s.nonblank = true; break;
                // These unescape to blanks that core::trim takes, so alone they leave the string
                // blank; a backspace does not.
                case 'f':
                case 'n':
                case 'r':
                case 't': break;
                case 'u': {
                    int code = unit();
                    if (code < 0) return false;
                    if (code >= 0xDC00 && code <= 0xDFFF) return false;
                    if (code >= 0xD800 && code <= 0xDBFF) {
                        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
                        p_ += 2;
                        int low = unit();
                        if (low < 0xDC00 || low > 0xDFFF) return false;
                    }
                    if (code >= 0x20 && code <= 0x7E) out_.escaped_ascii = true;
                    if (!is_blank_char(static_cast<unsigned>(code))) s.nonblank = true;
                    break;
                }
                default: return false;
            }
        }
        s.raw = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
    }

    // Four hex digits after "\u"; -1 when they are not.
    int unit() {
        if (end_ - p_ < 4) return -1;
        int code = 0;
        for (int i = 0; i < 4; ++i) {
            int h = hex_value(*p_++);
            if (h < 0) return -1;
            code = code * 16 + h;
        }
        return code;
    }

    // Any value. `facts` is the content being described when the value is a content value
    // (Place::Content) or one of its elements (Place::Element); `captured` takes a string value.
    bool value(Place place, ContentFacts* facts, RawString* captured) {
        if (p_ == end_) return false;
        if (place == Place::Content) facts->kind = ContentFacts::Kind::Other;
        switch (*p_) {
            case '{': {
                Element own;
                // Only a content element or the message itself keeps its place; an object given
                // directly as content is read but not described.
                if (!object(place == Place::Element ? Place::Element : place == Place::Message ? Place::Message : Place::Other,
                            place == Place::Element ? &own : nullptr))
                    return false;
                // Judged at the closing brace, because "type" may come after "text" in the object.
                if (place == Place::Element) close_element(*facts, own);
                return true;
            }
            case '[':
                if (place == Place::Content) facts->kind = ContentFacts::Kind::Array;
                return array(place == Place::Content ? Place::Element : Place::Other, facts);
            case '"': {
                RawString s;
                if (!string(s)) return false;
                if (place == Place::Content) {
                    facts->kind = ContentFacts::Kind::String;
                    facts->blocks = s.nonblank;
                }
                // Strings inside an array see the empty key that array() set, so
                // {"type":["tool_result"]} is no match. An escaped type cannot be compared raw.
                if (key_at(depth_) == "type") {
                    if (s.escaped) return give_up();
                    if (s.raw == "tool_result") note_result_block();
                }
                if (captured) *captured = s;
                return true;
            }
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            default: return number();
        }
    }

    // Blank text or thinking does not count as a block, while a tool call or result does whatever
    // it holds; an image sets only its own flag.
    static void close_element(ContentFacts& facts, const Element& e) {
        if (!e.type) return;
        const std::string_view type = *e.type;
        if ((type == "text" && e.text) || (type == "thinking" && e.thinking) || type == "tool_use") facts.blocks = true;
        if (type == "tool_result") facts.blocks = facts.result = true;
        if (type == "image") facts.image = true;
    }

    // Depth counts open objects and arrays: {"message":{"content":[{"type":"tool_result"}]}}
    // reaches 4 at the type, and the same content at the top reaches 3.
    void note_result_block() {
        if (depth_ == 4 && key_at(1) == "message" && key_at(2) == "content") in_message_ = true;
        if (depth_ == 3 && key_at(1) == "content") in_top_ = true;
    }

    // At '{'. `element` is filled when the object is an element of a content array.
    bool object(Place place, Element* element) {
        if (depth_ == 1 && key_at(1) == "message") message_is_object_ = true;
        // The bound also limits how deep these methods recurse.
        if (++depth_ > kFollowedDepth) return give_up();
        // Clears the key a previous sibling left at this depth.
        if (depth_ < kTracked) keys_[depth_] = {};
        ++p_;
        skip_space();
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            --depth_;
            return true;
        }
        for (;;) {
            skip_space();
            if (p_ == end_ || *p_ != '"') return false;
            RawString key;
            if (!string(key)) return false;
            if (key.escaped) return give_up();
            skip_space();
            if (p_ == end_ || *p_ != ':') return false;
            ++p_;
            skip_space();
            if (!member(place, key.raw, element)) return false;
            skip_space();
            if (p_ == end_) return false;
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ != '}') return false;
            ++p_;
            --depth_;
            return true;
        }
    }

    bool member(Place place, std::string_view key, Element* element) {
        // Set before the value is read, since value(), object() and note_result_block() look it
        // up.
        if (depth_ < kTracked) keys_[depth_] = key;
        if (depth_ == 2 && key_at(1) == "message" && key == "content") message_has_content_ = true;
        if (place == Place::Top) return top_member(key);
        if (place == Place::Message && key == "content") {
            out_.message_content = true;
            // Starts afresh, so that of two "content" keys the last one describes the message.
            out_.message_facts = {};
            return value(Place::Content, &out_.message_facts, nullptr);
        }
        if (place == Place::Element && (key == "type" || key == "text" || key == "thinking")) {
            RawString s;
            const bool is_string = p_ != end_ && *p_ == '"';
            if (!value(Place::Other, nullptr, &s)) return false;
            if (key == "type") {
                if (is_string && s.escaped) return give_up();
                element->type = is_string ? std::optional(s.raw) : std::nullopt;
            } else {
                (key == "text" ? element->text : element->thinking) = is_string && s.nonblank;
            }
            return true;
        }
        return value(Place::Other, nullptr, nullptr);
    }

    bool top_member(std::string_view key) {
        std::optional<std::string>* target = nullptr;
        LineHead& h = out_.head;
        if (key == "type") target = &h.type;
        else if (key == "uuid") target = &h.uuid;
        else if (key == "parentUuid") target = &h.parent_uuid;
        else if (key == "sessionId") target = &h.session_id;
        else if (key == "timestamp") target = &h.timestamp;
        else if (key == "leafUuid") target = &h.leaf_uuid;
        else if (key == "subtype") target = &h.subtype;
        if (target) {
            // A repeated key replaces the earlier one, even when its new value is no string and
            // leaves the field empty.
            target->reset();
            if (p_ == end_ || *p_ != '"') return value(Place::Other, nullptr, nullptr);
            RawString s;
            if (!value(Place::Other, nullptr, &s)) return false;
            // The raw text would keep its escapes, so the line goes to read_line_head.
            if (s.escaped) return give_up();
            *target = std::string(s.raw);
            return true;
        }
        if (key == "message") {
            out_.message_content = false;
            out_.message_facts = {};
            return value(Place::Message, nullptr, nullptr);
        }
        if (key == "content") {
            out_.top_facts = {};
            return value(Place::Content, &out_.top_facts, nullptr);
        }
        if (key == "isMeta") {
            // The first letter is enough: value() then checks the whole word, and a misspelt one
            // voids the line.
            out_.meta = p_ != end_ && *p_ == 't';
            return value(Place::Other, nullptr, nullptr);
        }
        // Presence alone counts, whatever the value.
        if (key == "interruptedMessageId") out_.interrupted_id = true;
        return value(Place::Other, nullptr, nullptr);
    }

    // At '['. Elements of a content array are described into `facts`.
    bool array(Place elements, ContentFacts* facts) {
        if (++depth_ > kFollowedDepth) return give_up();
        if (depth_ < kTracked) keys_[depth_] = {};
        ++p_;
        skip_space();
        if (p_ != end_ && *p_ == ']') {
            ++p_;
            --depth_;
            return true;
        }
        for (;;) {
            skip_space();
            if (!value(elements, facts, nullptr)) return false;
            skip_space();
            if (p_ == end_) return false;
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ != ']') return false;
            ++p_;
            --depth_;
            return true;
        }
    }

    const char* p_;
    const char* end_;
    LineScan& out_;
    // Open objects and arrays; the line's own object is at 1, so keys_[0] stays empty.
    int depth_ = 0;
    std::string_view keys_[kTracked];
    // Gathered over the whole line and read by has_tool_result() only at its end, since the keys
    // may come in any order.
    bool message_is_object_ = false, message_has_content_ = false, in_message_ = false, in_top_ = false;
};

}  // namespace

LineScan scan_line(std::string_view line) {
    LineScan out;
    if (core::is_blank(line)) return out;
    // A byte-order mark is skipped by the parser; invalid UTF-8 makes any line unreadable.
    if (line.starts_with("\xEF\xBB\xBF")) {
        // The scanner would refuse the mark as its first character, so the line is handed on
        // rather than called malformed.
        out.status = LineScan::Status::Unsure;
        out.head = read_line_head(line);
        return out;
    }
    // Done first because the scanner takes bytes from 0x80 up without checking their sequences.
    if (core::first_invalid_utf8(line)) return out;
    Scanner scanner(line, out);
    const bool object = scanner.run();
    if (scanner.unsure) {
        // Facts written before the scan gave up are partial and must not get out.
        out = LineScan{};
        out.status = LineScan::Status::Unsure;
        out.head = read_line_head(line);
        return out;
    }
    // A fresh result here too: `out` may hold fields from before the error.
    if (!object) return LineScan{};
    out.head.object = true;
    out.head.has_tool_result = scanner.has_tool_result();
    return out;
}

}  // namespace tarnlex::transcripts::claude_sessions
