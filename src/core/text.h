#pragma once
// Small text helpers shared by every area: trimming, UTF-8 checks and decoding captured output.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnlex::core {

// The text without leading and trailing ASCII white space (space, tab, line ends, form feed, vertical tab).
std::string trim(std::string_view s);
// True when s holds nothing but that white space.
bool is_blank(std::string_view s);

// "&", "<", ">" and the double quote as character references; apostrophes stay.
std::string html_escape(std::string_view text);
// A value a program would read as an option when it stands where an operand belongs. Values
// from other programs' files that reach a command line are refused when this holds.
inline bool is_option_like(std::string_view text) { return text.starts_with('-'); }

// The text without leading and trailing Unicode White_Space characters (the ASCII ones, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000); valid UTF-8 in.
std::string trim_unicode(std::string_view s);

// Bytes as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Text from another machine made safe to log or show: invalid UTF-8 replaced by U+FFFD, and the
// C0 controls, DEL and the C1 controls (U+0080..U+009F) dropped, so no escape sequence reaches a
// terminal reading the log and no line is forged in it. Tabs and line feeds stay when
// `keep_lines` (notes shown as text), else they become spaces.
std::string strip_controls(std::string_view text, bool keep_lines = false);

// Captured output bytes to text: UTF-8 when valid, else GBK (a byte-order mark picks its own
// encoding); malformed sequences become U+FFFD, so the result is always valid UTF-8.
std::string decode_output(std::string_view bytes);

// JSON text with every character past ASCII as a \u escape (a pair of them past U+FFFF), which
// a JSON reader takes for the same document; an invalid UTF-8 sequence becomes \ufffd. Such
// characters only stand in strings, where the escape means the same.
std::string escape_non_ascii_json(std::string_view json_text);

// The offset of the first invalid UTF-8 sequence (a stray or cut-off byte, an overlong form, a
// surrogate, a value past U+10FFFF), or none when the bytes are valid UTF-8.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// The number of characters (code points) of valid UTF-8 text.
std::size_t utf8_length(std::string_view text);

// The first `count` characters of valid UTF-8 text (all of it when shorter).
std::string_view utf8_prefix(std::string_view text, std::size_t count);
// The last `count` characters of valid UTF-8 text (all of it when shorter).
std::string_view utf8_suffix(std::string_view text, std::size_t count);

// What trimming trailing slashes leaves of a path that is only a root.
enum class SlashRoot {
    Drop,       // "/" gives "": a base that "/name" is appended to, a URL
    Keep,       // "/" stays
    KeepDrive,  // "/" and a drive root ("C:/") stay: paths that may come from Windows
};
// The text without its trailing slashes, each a character of `slashes`, but what `root` keeps.
std::string_view trim_trailing_slashes(std::string_view text, SlashRoot root = SlashRoot::Drop,
                                       std::string_view slashes = "/");

// Every occurrence of `from` (not empty) replaced by `to`, left to right, without rescanning.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// The one quoting of a value as a POSIX shell word: 'text', each apostrophe written as '\''.
// Nothing inside it expands, so no name or path can run anything. A NUL stays in the word: no
// shell word can hold one, so what runs the line refuses it (remote commands do) rather than
// run it cut short.
std::string shell_quote(std::string_view text);

// ASCII letters lower-cased; every other byte unchanged.
inline std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Unicode case mapping of UTF-8 text, one code point at a time (the C library's simple
// mappings); bytes that are not valid UTF-8 pass through unchanged.
std::string unicode_lower(std::string_view s);
std::string unicode_upper(std::string_view s);

}  // namespace tarnlex::core
