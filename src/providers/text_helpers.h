#pragma once
// Text rules several providers share: the title length, the search excerpt, the comparison key
// of project paths, the non-blank test and a named base64 text field.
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

// Trimmed, "\" as "/", trailing "/" removed (a drive root keeps its own), lower-cased; two
// project paths match when their keys are equal.
std::string normalize_project_path(std::string_view path);

// Not empty after trimming white space.
bool has_text(std::string_view text);

// The standard-base64 text T (trimmed, padding required) decoded to UTF-8 text, or
// "{field} base64 解码失败：{why}" / "{field} 不是合法 UTF-8 文本：{why}".
Fallible<std::string> decode_base64_text(std::string_view text, std::string_view field);

}  // namespace tarnlex::providers
