/*
 * Shortens, normalises and decodes text for the providers. Titles and both excerpt forms first
 * pass through lossy_utf8, so later counting and cutting work on valid UTF-8. Queries are looked
 * up in a lower-cased copy and the hit is mapped back by character index, so a query must arrive
 * already lower-cased. excerpt measures its window in characters, search_snippet in bytes, and
 * window_excerpt prepares the text for search_snippet.
 */
#include "providers/text_helpers.h"

#include <algorithm>
#include <fmt/format.h>

#include "core/say.h"
#include "core/strict_base64.h"
#include "core/text.h"
#include "providers/limits.h"

namespace tarnlex::providers {
namespace {

using limits::kExcerptSideChars;
using limits::kExcerptWholeChars;
using limits::kTitleChars;
using limits::kTitleKeptChars;

// The byte offset of character `index` (the end when the text is shorter).
std::size_t char_offset(std::string_view text, std::size_t index) { return core::utf8_prefix(text, index).size(); }

}  // namespace

std::string truncate_title(std::string_view text) {
    const std::string valid = core::lossy_utf8(text);
    // Lengths are counted in characters, not bytes. A text of exactly kTitleChars is returned
    // whole; a longer one is cut to kTitleKeptChars before the dots are added.
    if (core::utf8_length(valid) <= kTitleChars) return valid;
    return fmt::format("{}...", core::utf8_prefix(valid, kTitleKeptChars));
}

std::string excerpt(std::string_view raw, std::string_view lower_query) {
    const std::string text = core::lossy_utf8(raw);
    const std::size_t chars = core::utf8_length(text);
    if (chars <= kExcerptWholeChars) return text;
    // Case mapping goes one character to one character, so a character index in the lower-cased
    // text is the same index in the text itself, even where byte lengths differ.
    const std::string lower = core::unicode_lower(text);
    const auto found = lower.find(lower_query);
    if (found == std::string::npos) return fmt::format("{}...", core::utf8_prefix(text, kExcerptWholeChars));
    const std::size_t c = core::utf8_length(std::string_view(lower).substr(0, found));
    const std::size_t d = core::utf8_length(lower_query);
    // If the side were 10, a 5-character match at character 25 of 100 would give from 15 and to
    // 40. For a match at character 4, from is 0 instead of a wrapped unsigned value.
    const std::size_t from = c > kExcerptSideChars ? c - kExcerptSideChars : 0;
    const std::size_t to = std::min(c + d + kExcerptSideChars, chars);
    // Taking the smaller value keeps begin from passing end, so the unsigned subtraction below
    // cannot wrap.
    const std::size_t begin = char_offset(text, std::min(from, to));
    const std::size_t end = char_offset(text, to);
    return fmt::format("...{}...", std::string_view(text).substr(begin, end - begin));
}

std::string normalize_project_path(std::string_view path) {
    std::string key = core::trim(path);
    for (char& ch : key)
        if (ch == '\\') ch = '/';
    key.resize(core::trim_trailing_slashes(key, core::SlashRoot::KeepDrive).size());
    return core::unicode_lower(key);
}

std::string search_snippet(const std::string& text, const std::string& lower, std::size_t match,
                           std::size_t query_bytes) {
    // The match is found in the lower-cased text and mapped back by character index, since case
    // mapping keeps the number of characters but not always the number of bytes.
    const std::size_t chars_before = core::utf8_length(std::string_view(lower).substr(0, match));
    const std::size_t query_chars = core::utf8_length(std::string_view(lower).substr(match, query_bytes));
    const std::size_t start = core::utf8_prefix(text, chars_before).size();
    const std::size_t stop = core::utf8_prefix(text, chars_before + query_chars).size();
    const std::size_t side = limits::kSnippetSideBytes;
    std::size_t from = start > side ? start - side : 0;
    std::size_t to = std::min(stop + side, text.size());
    // True inside a multi-byte character (bytes of the form 10xxxxxx). The window is measured in
    // bytes, so from moves back and to moves on until each is at a character edge: if from lands
    // on the A9 of "é" (C3 A9), it goes back one byte and keeps the whole letter.
    auto continuation = [&](std::size_t i) { return i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
    while (from > 0 && continuation(from)) --from;
    while (continuation(to)) ++to;
    std::string window;
    for (char ch : std::string_view(text).substr(from, to - from)) {
        // Puts the window on one line: "a\r\nb" becomes "a b".
        if (ch == '\n') window += ' ';
        else if (ch != '\r') window += ch;
    }
    return fmt::format("{}{}{}", from > 0 ? "..." : "", window, to < text.size() ? "..." : "");
}

std::string window_excerpt(std::string_view raw, std::string_view lower_query) {
    const std::string text = core::lossy_utf8(raw);
    const std::string lower = core::unicode_lower(text);
    if (const auto match = lower.find(lower_query); match != std::string::npos)
        return search_snippet(text, lower, match, lower_query.size());
    std::string head;
    for (char ch : core::utf8_prefix(text, limits::kSnippetHeadChars)) {
        if (ch == '\n') head += ' ';
        else if (ch != '\r') head += ch;
    }
    // Measured on the text, since head may be shorter after losing its carriage returns.
    if (core::utf8_length(text) > limits::kSnippetHeadChars) head += "...";
    return head;
}

// Without a newline, find gives npos and the whole text is returned; with "\r\n" the "\r" stays.
std::string_view first_line(std::string_view text) { return text.substr(0, text.find('\n')); }

std::optional<std::string> first_nonblank_line(std::string_view text) {
    std::size_t pos = 0;
    // pos may equal the size after a final newline; substr then gives an empty line and the loop
    // breaks. "\n  hi \nx" yields "hi".
    while (pos <= text.size()) {
        const auto nl = text.find('\n', pos);
        const auto line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (auto trimmed = core::trim(line); !trimmed.empty()) return trimmed;
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return std::nullopt;
}

bool has_text(std::string_view text) { return !core::trim(text).empty(); }

Result<std::string> decode_base64_text(std::string_view text, std::string_view field) {
    auto bytes = core::base64::decode(core::trim(text));
    if (!bytes) return std::unexpected(AppError::custom(core::say("providers.base64_failed", "{field} base64 解码失败：{reason}", {field, bytes.error()})));
    std::string decoded(bytes->begin(), bytes->end());
    // Invalid text is refused here, not repaired as in the excerpts. The reported offset counts
    // decoded bytes, not base64 characters.
    if (auto bad = core::first_invalid_utf8(decoded))
        return std::unexpected(AppError::custom(core::say("providers.not_utf8", "{field} 不是合法 UTF-8 文本：invalid utf-8 sequence at byte {offset}", {field, std::to_string(*bad)})));
    return decoded;
}

}  // namespace tarnlex::providers
