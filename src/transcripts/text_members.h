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

// The answer for the byte at `at` of the transcript line `line` begins with (its first line break
// ends it: a line holds none). Bytes of a line that is not valid JSON may get either answer: no
// parse would take anything from such a line.
TextMemberAt text_member_at(std::string_view line, std::size_t at);

}  // namespace tarnlex::transcripts
