#pragma once
// Text rules several providers share: the title length, the search excerpt, the comparison key
// of project paths, the non-blank test and a named base64 text field.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnlex::providers {

// At most 80 characters unchanged, else the first 77 and "...".
std::string truncate_title(std::string_view text);

// The text around the first match of `lower_query` (already lower-cased): the whole text up to
// 200 characters; else "..." + 50 characters either side of the match + "..."; else (no match)
// the first 200 characters + "...".
std::string excerpt(std::string_view text, std::string_view lower_query);

// The search snippet of the file-based stores: from 60 bytes before the first match of
// `lower_query` (already lower-cased) to 60 bytes after it, widened to whole characters, line feeds
// as blanks and carriage returns dropped, "..." where text was cut; without a match the first 120
// characters (same replacements) and "..." when longer.
std::string window_excerpt(std::string_view text, std::string_view lower_query);
// The same window around a match found at byte `match` of `lower` (the lower-cased text).
std::string search_snippet(const std::string& text, const std::string& lower, std::size_t match,
                           std::size_t query_bytes);

// The first line of a text (all of it without a line feed), not trimmed.
std::string_view first_line(std::string_view text);
// The first line that is not blank, trimmed; none when every line is blank.
std::optional<std::string> first_nonblank_line(std::string_view text);

// Trimmed, "\" as "/", trailing "/" removed (a drive root keeps its own), lower-cased; two
// project paths match when their keys are equal.
std::string normalize_project_path(std::string_view path);

// Not empty after trimming white space.
bool has_text(std::string_view text);

// The standard-base64 text T (trimmed, padding required) decoded to UTF-8 text, or
// "{field} base64 解码失败：{why}" / "{field} 不是合法 UTF-8 文本：{why}".
Result<std::string> decode_base64_text(std::string_view text, std::string_view field);

}  // namespace tarnlex::providers
