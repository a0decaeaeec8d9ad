#pragma once
// One compiled regular expression over PCRE2 in UTF and UCP mode, so \b, \d and \s are Unicode
// and inline flags such as (?is) and lazy quantifiers work as written. PCRE2 stays in the .cpp.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarnlex::voice {

struct Match {
    std::size_t begin = 0;
    std::size_t end = 0;
};

// What \d, \w, \s and \b know: every script's characters, or ASCII's only. The ASCII form scans
// faster, and on a text without another script's digits (spaces, letters) it answers the same.
enum class CharacterClasses { unicode, ascii };

// Whether a search checks the text's UTF-8 first (a text that is not valid UTF-8 has no matches),
// or the caller vouches for it: a long text searched by many patterns is then checked once.
enum class Utf8 { check, valid };

class Pattern {
public:
    // Compiles at once; a pattern that does not compile is a defect and throws std::logic_error.
    explicit Pattern(std::string_view pattern, CharacterClasses classes = CharacterClasses::unicode);
    ~Pattern();
    Pattern(Pattern&&) noexcept;
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    bool found_in(std::string_view text, Utf8 utf8 = Utf8::check) const;
    // Every non-overlapping match, left to right.
    std::vector<Match> find_all(std::string_view text) const;
    // Every non-overlapping match replaced; ${1}..${9} in the replacement stand for that group's
    // text (empty when it did not take part), every other character is literal.
    std::string replace_all(std::string_view text, std::string_view replacement) const;
    // The same into `out` (its storage reused); false, and `out` untouched, when nothing matched.
    bool replace_all_into(std::string_view text, std::string_view replacement, std::string& out,
                          Utf8 utf8 = Utf8::check) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarnlex::voice
