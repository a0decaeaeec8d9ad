#pragma once
// Where a raw transcript line keeps the members a message's text is drawn from: `message` when it
// is a string, `message.content` and the line's own `content`. A byte outside them (a `userType`,
// a branch name, a model id, the `type` itself) is in no message text, so a search that finds its
// words there need not parse the line.
#include <cstddef>
#include <string_view>

namespace tarnlex::transcripts {

struct TextMemberAt {
    // The byte may lie in a message text (also whenever the line is not an object read this way).
    bool text = true;
    // When it does not: the end of the member's value that holds it; no byte before is in a text.
    std::size_t resume = 0;
};

// The answers for the bytes of the transcript line `line` begins with (its first line break ends
// it: a line holds none), asked in order: the line is walked once from its start, however many of
// its members hold what is looked for. Bytes of a line that is not valid JSON may get either
// answer: no parse would take anything from such a line.
class TextMembers {
public:
    explicit TextMembers(std::string_view line) : line_(line) {}
    // The answer for the byte at `at`, which is never before one asked before.
    TextMemberAt at(std::size_t at);

private:
    // Where the walk stands: before the line's first brace, a member's key, its value, or the
    // comma or brace after it, at the line's top or in its message object; or it failed.
    enum class Next { open, key, value, after, message_open, inner_value, inner_after, failed };
    // Walks over the next piece of the line, which gets one answer for all of its bytes.
    void step();

    std::string_view line_;
    std::size_t pos_ = 0;          // where the walk goes on
    Next next_ = Next::open;
    bool value_is_text_ = false;   // the value about to be walked is a message text
    std::size_t end_ = 0;          // the end of the piece walked last, whose answer is answer_
    TextMemberAt answer_{};
};

// The answer for the one byte at `at`.
TextMemberAt text_member_at(std::string_view line, std::size_t at);

}  // namespace tarnlex::transcripts
