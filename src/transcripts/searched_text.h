#pragma once
// What the content search reads of one raw transcript line: the role of a user's or an
// assistant's line and its message text. Every reader of a line for the search (the search itself
// and the summaries that let it pass over a transcript) takes it from here, so they agree.
#include <optional>
#include <string>
#include <string_view>

namespace tarnlex::transcripts {

struct SearchedText {
    const char* role;  // "human" or "assistant"
    std::string text;
};

// None for a blank line, one that is no JSON object, of another type or without a text.
std::optional<SearchedText> searched_text(std::string_view raw_line);

}  // namespace tarnlex::transcripts
