/*
 * Reduces one raw transcript line to a role and its text, dropping lines in order of cost: blank
 * ones before parsing, other types before the text is extracted.
 */
#include "transcripts/searched_text.h"

#include "core/json_utils.h"
#include "core/text.h"
#include "transcripts/line_text.h"

namespace tarnlex::transcripts {

std::optional<SearchedText> searched_text(std::string_view raw_line) {
    if (core::is_blank(raw_line)) return std::nullopt;
    const auto line = core::parse_json_scanned(raw_line);
    if (line.is_discarded() || !line.is_object()) return std::nullopt;
    const auto type = claude_sessions::line_type(line);
    // "human" and "user" lines both become "human", so callers compare against a single name.
    const char* role = (type == "human" || type == "user") ? "human" : type == "assistant" ? "assistant" : nullptr;
    if (!role) return std::nullopt;
    auto text = claude_sessions::message_text(line);
    if (!text) return std::nullopt;
    return SearchedText{role, std::move(*text)};
}

}  // namespace tarnlex::transcripts
