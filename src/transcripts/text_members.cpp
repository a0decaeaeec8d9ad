#include "transcripts/text_members.h"

#include "core/json_scan.h"

namespace tarnlex::transcripts {
namespace {

// Steps over one line's values without reading them: strings through their escapes, objects and
// arrays by their brackets (their strings skipped whole), scalars to their end. A line break ends
// the line: the walk fails there rather than go on into the next.
class Walk {
public:
    explicit Walk(std::string_view line) : begin_(line.data()), p_(line.data()), end_(line.data() + line.size()) {}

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

TextMemberAt text_member_at(std::string_view line, std::size_t at) {
    Walk walk(line);
    if (!walk.take('{')) return kMayBeText;
    for (;;) {
        std::string_view name;
        if (!walk.key(name) || at < walk.offset()) return kMayBeText;
        const bool text = name == "content" || (name == "message" && walk.at('"'));
        if (name == "message" && walk.take('{')) {
            // Of the message's own members only its content is text.
            if (!walk.take('}')) {
                for (;;) {
                    std::string_view inner;
                    if (!walk.key(inner) || at < walk.offset() || !walk.value()) return kMayBeText;
                    if (at < walk.offset()) return inner == "content" ? kMayBeText : TextMemberAt{false, walk.offset()};
                    if (walk.take('}')) break;
                    if (!walk.take(',')) return kMayBeText;
                }
            }
        } else if (!walk.value()) {
            return kMayBeText;
        }
        if (at < walk.offset()) return text ? kMayBeText : TextMemberAt{false, walk.offset()};
        if (!walk.take(',')) return kMayBeText;
    }
}

}  // namespace tarnlex::transcripts
