#pragma once
// The two pattern kinds of the access table, parsed once when the table is built: globs of
// window labels and opener scopes, and the URL patterns of remote contexts.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace tarnlex::shell {

// A glob matched against the whole text, case-sensitively: `*` any run of characters ("/"
// included, so "**" is the same run), `?` one character, `[abc]` / `[a-z]` / `[!a]` one
// character of a class. A `\` makes the next character literal.
class Glob {
public:
    Glob() = default;   // matches only the empty text
    static Fallible<Glob> parse(std::string_view pattern);
    bool matches(std::string_view text) const;
    const std::string& text() const { return text_; }

private:
    enum class Kind : unsigned char { Literal, AnyRun, AnyOne, Class };
    struct Token {
        Kind kind;
        bool negated = false;
        char literal = 0;
        std::vector<std::pair<unsigned char, unsigned char>> ranges;
    };
    bool token_matches(const Token& t, char c) const;
    std::string text_;
    std::vector<Token> tokens_;
};

// The subset of URL patterns the table uses: "<scheme>://<host>[:<port>][/<path>][?<query>][#<fragment>]"
// with `*` wildcards in each part. A part the pattern does not write matches anything, and so
// does a path left empty or "/".
class UrlPattern {
public:
    static Fallible<UrlPattern> parse(std::string_view pattern);
    // Against a page's URL as the web view reports it; a default port counts as none.
    bool matches(std::string_view url) const;
    const std::string& text() const { return text_; }

private:
    std::string text_;
    Glob scheme_, host_, port_, path_, query_, fragment_;
};

}  // namespace tarnlex::shell
