#include "transcripts/text_members.h"

#include "core/json_scan.h"

namespace tarnlex::transcripts {
namespace {

// Steps over one line's values without reading them: strings through their escapes, objects and
// arrays by their brackets (their strings skipped whole), scalars to their end. A line break ends
// the line: the walk fails there rather than go on into the next.
class Walk {
public:
    Walk(std::string_view line, std::size_t from)
        : begin_(line.data()), p_(line.data() + from), end_(line.data() + line.size()) {}

    std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }
    bool at(char c) {
        blank();
        return p_ != end_ && *p_ == c;
    }
    bool take(char c) {
        if (!at(c)) return false;
        ++p_;
        return true;
    }
    // A member's key, unless it holds an escape (then its name is not compared: false).
    bool key(std::string_view& name) {
        if (!at('"')) return false;
        const char* start = p_ + 1;
        if (!string()) return false;
        name = std::string_view(start, static_cast<std::size_t>(p_ - 1 - start));
        return name.find('\\') == std::string_view::npos && take(':');
    }
    bool value() {
        blank();
        if (p_ == end_) return false;
        if (*p_ == '"') return string();
        if (*p_ == '{' || *p_ == '[') return nested();
        while (p_ != end_ && *p_ != ',' && *p_ != '}' && *p_ != ']' && *p_ != ' ' && *p_ != '\t' && *p_ != '\n' && *p_ != '\r')
            ++p_;
        return p_ != end_ && *p_ != '\n';
    }

private:
    void blank() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\r')) ++p_;
    }
    bool string() {
        ++p_;
        for (;;) {
            p_ = core::json_plain_end(p_, end_);
            if (p_ == end_) return false;
            if (*p_ == '"') {
                ++p_;
                return true;
            }
            if (*p_ != '\\' || end_ - p_ < 2) return false;
            p_ += 2;
        }
    }
    bool nested() {
        int depth = 0;
        while (p_ != end_) {
            const char c = *p_;
            if (c == '"') {
                if (!string()) return false;
                continue;
            }
            if (c == '\n') return false;
            if (c == '{' || c == '[') ++depth;
            else if ((c == '}' || c == ']') && --depth == 0) {
                ++p_;
                return true;
            }
            ++p_;
        }
        return false;
    }

    const char* begin_;
    const char* p_;
    const char* end_;
};

constexpr TextMemberAt kMayBeText{true, 0};

}  // namespace

TextMemberAt TextMembers::at(std::size_t at) {
    while (at >= end_ && next_ != Next::failed) step();
    return at < end_ ? answer_ : kMayBeText;
}

// The pieces: a key with what comes before it (the brace or comma) may be text (a place there is
// no value's); a value is text or not by its member; the brace closing a message object is not.
// Each ends where the walk stopped for it, as one walk from the start of the line to the place
// would stop.
void TextMembers::step() {
    Walk walk(line_, pos_);
    std::string_view name;
    auto piece = [&](TextMemberAt answer, Next next, std::size_t end) {
        pos_ = end_ = end;
        answer_ = answer.text ? kMayBeText : TextMemberAt{false, end_};
        next_ = next;
    };
    auto fail = [&] { next_ = Next::failed; };
    switch (next_) {
        case Next::open:
            if (!walk.take('{')) return fail();
            pos_ = walk.offset();
            next_ = Next::key;
            return;
        case Next::after:
            if (!walk.take(',')) return fail();
            [[fallthrough]];
        case Next::key:
            if (!walk.key(name)) return fail();
            {
                // The key's piece ends at its colon; what follows is looked at, not walked.
                const std::size_t key_end = walk.offset();
                if (name == "message" && walk.at('{')) return piece(kMayBeText, Next::message_open, key_end);
                value_is_text_ = name == "content" || (name == "message" && walk.at('"'));
                return piece(kMayBeText, Next::value, key_end);
            }
        case Next::value:
            if (!walk.value()) return fail();
            return piece(value_is_text_ ? kMayBeText : TextMemberAt{false, 0}, Next::after, walk.offset());
        case Next::message_open:
            walk.take('{');
            // Of the message's own members only its content is text.
            if (walk.take('}')) return piece({false, 0}, Next::after, walk.offset());
            if (!walk.key(name)) return fail();
            value_is_text_ = name == "content";
            return piece(kMayBeText, Next::inner_value, walk.offset());
        case Next::inner_value:
            if (!walk.value()) return fail();
            return piece(value_is_text_ ? kMayBeText : TextMemberAt{false, 0}, Next::inner_after, walk.offset());
        case Next::inner_after:
            if (walk.take('}')) return piece({false, 0}, Next::after, walk.offset());
            if (!walk.take(',') || !walk.key(name)) return fail();
            value_is_text_ = name == "content";
            return piece(kMayBeText, Next::inner_value, walk.offset());
        case Next::failed: return;
    }
}

TextMemberAt text_member_at(std::string_view line, std::size_t at) { return TextMembers(line).at(at); }

}  // namespace tarnlex::transcripts
