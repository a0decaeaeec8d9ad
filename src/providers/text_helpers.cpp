#include "providers/text_helpers.h"

#include <algorithm>
#include <fmt/format.h>

#include "core/text.h"
#include "secrets/strict_base64.h"

namespace tarnlex::providers {
namespace {

constexpr std::size_t kTitleChars = 80;
constexpr std::size_t kTitleKeptChars = 77;
constexpr std::size_t kExcerptWholeChars = 200;
constexpr std::size_t kExcerptSideChars = 50;

// The byte offset of character `index` (the end when the text is shorter).
std::size_t char_offset(std::string_view text, std::size_t index) { return core::utf8_prefix(text, index).size(); }

}  // namespace

std::string truncate_title(std::string_view text) {
    const std::string valid = core::lossy_utf8(text);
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
    const std::size_t from = c > kExcerptSideChars ? c - kExcerptSideChars : 0;
    const std::size_t to = std::min(c + d + kExcerptSideChars, chars);
    const std::size_t begin = char_offset(text, std::min(from, to));
    const std::size_t end = char_offset(text, to);
    return fmt::format("...{}...", std::string_view(text).substr(begin, end - begin));
}

std::string normalize_project_path(std::string_view path) {
    std::string key = core::trim(path);
    for (char& ch : key)
        if (ch == '\\') ch = '/';
    while (key.size() >= 2 && key.back() == '/' && !(key.size() == 3 && key[1] == ':')) key.pop_back();
    return core::unicode_lower(key);
}

bool has_text(std::string_view text) { return !core::trim(text).empty(); }

Fallible<std::string> decode_base64_text(std::string_view text, std::string_view field) {
    auto bytes = secrets::base64::decode(core::trim(text));
    if (!bytes) return std::unexpected(fmt::format("{} base64 解码失败：{}", field, bytes.error()));
    std::string decoded(bytes->begin(), bytes->end());
    if (auto bad = core::first_invalid_utf8(decoded))
        return std::unexpected(fmt::format("{} 不是合法 UTF-8 文本：invalid utf-8 sequence at byte {}", field, *bad));
    return decoded;
}

}  // namespace tarnlex::providers
