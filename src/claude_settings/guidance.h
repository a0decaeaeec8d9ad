#pragma once
// The guidance block: a marker-fenced, versioned piece of Markdown that tells the models how to
// use the application's MCP tools, kept in the global instruction file of Claude Code (CLAUDE.md
// in <C>) and of Codex (AGENTS.md in the Codex home); for Cursor it is only handed out for
// copying. Only the running instance's own files are ever written.
#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/record_json.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::claude_settings {

inline constexpr std::string_view kGuidanceBegin = "<!-- TARNLEX:GUIDANCE:BEGIN";
inline constexpr std::string_view kGuidanceEnd = "<!-- TARNLEX:GUIDANCE:END -->";
inline constexpr std::string_view kGuidanceNoticeSetting = "guidance.notice_dismissed_signature";

enum class GuidanceKind { ClaudeCode, Codex, Cursor };
// "claude_code", "codex", "cursor"
std::optional<GuidanceKind> parse_guidance_kind(std::string_view text);
std::string_view guidance_kind_name(GuidanceKind kind);

// "missing" (not readable as UTF-8 text), "no_block", "outdated", "up_to_date"
struct InspectedFile {
    std::string text;  // "" when missing
    std::string state;
};

struct GuidanceTarget {
    std::string guidance_path;
    std::string state;
    std::string current_content;
};
constexpr auto fields_of(const GuidanceTarget*) {
    using R = GuidanceTarget;
    return std::tuple{core::field("guidancePath", &R::guidance_path), core::field("state", &R::state),
                      core::field("currentContent", &R::current_content)};
}

struct GuidanceOutdatedItem {
    std::string kind;
    std::string label;
    std::string guidance_path;
};
constexpr auto fields_of(const GuidanceOutdatedItem*) {
    using R = GuidanceOutdatedItem;
    return std::tuple{core::field("kind", &R::kind), core::field("label", &R::label),
                      core::field("guidancePath", &R::guidance_path)};
}

struct GuidanceUpdateNotice {
    bool should_prompt = false;
    std::string signature;
    std::vector<GuidanceOutdatedItem> outdated;
};
constexpr auto fields_of(const GuidanceUpdateNotice*) {
    using R = GuidanceUpdateNotice;
    return std::tuple{core::field("shouldPrompt", &R::should_prompt), core::field("signature", &R::signature),
                      core::field("outdated", &R::outdated)};
}

nlohmann::ordered_json to_json(const GuidanceTarget& target);
nlohmann::ordered_json to_json(const GuidanceUpdateNotice& notice);

// The kind's file; none for Cursor.
Fallible<std::optional<std::filesystem::path>> target_file_path(GuidanceKind kind);
// Byte range [begin, end) of the first block: the first opening marker up to the end of the first
// closing marker after it; an opening marker without a closing one is no block.
std::optional<std::pair<std::size_t, std::size_t>> find_managed_block(std::string_view text);
InspectedFile inspect_file(const std::filesystem::path& path);
// The opening marker, " v6 -->", a line feed, the trimmed body, a line feed, the closing marker.
std::string render_block(std::string_view body);

// The text to copy: the template with the kind's introductory sentence.
std::string guidance_text(GuidanceKind kind);
// First 4 bytes of SHA-256 of guidance_text, 8 lower-case hex digits.
std::string guidance_fingerprint(GuidanceKind kind);
// "v6-<claude code fingerprint>-<codex fingerprint>"
std::string guidance_notice_signature();

Fallible<GuidanceTarget> guidance_target(GuidanceKind kind);
// Writes the block into the kind's file (replacing a block in place, or appending), after a
// backup "<name>.tarnlex.bak" of a non-empty file; answers the path. A path other than the
// instance's own file is refused, and so is a file that is not UTF-8 text (left as it is).
Fallible<std::string> apply_guidance(GuidanceKind kind, const std::string& guidance_path, std::string_view body);
// Never fails; db may be null (nothing dismissed).
GuidanceUpdateNotice guidance_update_notice(database::Database* db);
Fallible<void> dismiss_guidance_notice(database::Database& db, const std::string& signature);

}  // namespace tarnlex::claude_settings
