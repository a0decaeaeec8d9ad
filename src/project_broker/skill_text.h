#pragma once
// The texts of a project's Claude skills: the front matter of a SKILL.md, the one-line summary
// of a description, a cut by characters, and the tokens and score that rank skills for a need.
// Lengths are counted in characters (code points), never bytes.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnlex::project_broker {

struct SkillFrontMatter {
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::string body;
};

// The lines of a text: "\n" or "\r\n" ends one, and a final line end starts none.
std::vector<std::string_view> text_lines(std::string_view text);

// Front matter between two "---" lines at the top (one byte-order mark dropped first); without
// a closing marker there is none and the body is the whole text.
SkillFrontMatter parse_skill_front_matter(std::string_view text);

// The first paragraph on one line, trimmed, at most n characters.
std::string summary_line(std::string_view text, std::size_t n);

struct CutText {
    std::string text;
    bool truncated = false;
};
// The first n characters, and whether anything was left out.
CutText take_chars(std::string_view text, std::size_t n);

// The tokens of a need: pieces cut at blanks and punctuation; a piece holding a CJK ideograph
// gives its adjacent pairs and itself (case kept), another piece of two characters or more
// itself in lower case; sorted, without repeats.
std::vector<std::string> skill_query_tokens(std::string_view query);

// 5 for each token in the lower-cased name, plus 2 for each in the lower-cased "name description".
std::size_t skill_score(const std::vector<std::string>& tokens, std::string_view name, std::string_view description);

}  // namespace tarnlex::project_broker
