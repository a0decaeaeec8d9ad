/*
 * Maintains a marked, versioned block of guidance inside the user's global instruction files for
 * Claude Code and Codex; Cursor has no such file, so its text is only produced for copying.
 * Inspecting a file finds the block between its two markers and compares its version with the
 * shipped one. Applying replaces just that block or appends one, after saving the old text as a
 * backup. The update notice combines the inspection results with a signature of the shipped texts,
 * which is compared with the one the user last dismissed.
 */
#include "claude_settings/guidance.h"

#include <charconv>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include "claude_settings/embedded_texts.h"
#include "claude_settings/limits.h"
#include "core/files.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "core/text.h"
#include "database/database.h"
#include "database/settings.h"
#include "workspace/tool_paths.h"

namespace fs = std::filesystem;

namespace tarnlex::claude_settings {
namespace {

constexpr std::string_view kIntroSlot = "{{intro}}";

std::string_view intro_sentence(GuidanceKind kind) {
    switch (kind) {
    case GuidanceKind::ClaudeCode:
        return "本段写在 Claude Code 全局记忆 `CLAUDE.md`，对所有项目生效。Tarnlex 的工具以 `mcp__tarnlex__` 前缀出现。";
    case GuidanceKind::Codex:
        return "本段写在 Codex 全局指令 `AGENTS.md`。Tarnlex 的工具可能收在 `codex_apps` 里 —— 需要时用 `tool_search` "
               "搜「tarnlex list sessions」「tarnlex browser」等直接取用。";
    case GuidanceKind::Cursor:
        return "本段放到 Cursor 的**项目根** `AGENTS.md`（Cursor 会读），或 `.cursor/rules/`。Tarnlex 的工具以 "
               "`mcp__tarnlex__` 前缀出现。";
    }
    return "";
}

// The version of the block opening at `begin`: the first whitespace-delimited token after the
// marker must be "v<decimal u32>".
std::optional<unsigned> block_version(std::string_view text, std::size_t begin) {
    // Reads what render_block writes: marker, space, "v7", space, "-->" gives the token "v7" and
    // the value 7. The space before "-->" is needed, as "v7-->" would be one token and fail.
    std::string_view rest = text.substr(begin + kGuidanceBegin.size());
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    std::size_t i = 0;
    while (i < rest.size() && is_space(rest[i])) ++i;
    std::size_t j = i;
    while (j < rest.size() && !is_space(rest[j])) ++j;
    std::string_view token = rest.substr(i, j - i);
    if (token.size() < 2 || token[0] != 'v') return std::nullopt;
    unsigned value = 0;
    auto digits = token.substr(1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Trailing characters and numbers too large for unsigned both count as no version, which
    // inspect_file reports as outdated.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

std::string io_error(std::string_view why) { return fmt::format("IO 错误: {}", why); }

std::string trim_trailing_space(std::string_view text) {
    std::size_t n = text.size();
    while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t' || text[n - 1] == '\n' || text[n - 1] == '\r' ||
                     text[n - 1] == '\f' || text[n - 1] == '\v'))
        --n;
    return std::string(text.substr(0, n));
}

}  // namespace

// Exact, case-sensitive names; they must stay in step with guidance_kind_name, whose output goes
// into the notice.
std::optional<GuidanceKind> parse_guidance_kind(std::string_view text) {
    if (text == "claude_code") return GuidanceKind::ClaudeCode;
    if (text == "codex") return GuidanceKind::Codex;
    if (text == "cursor") return GuidanceKind::Cursor;
    return std::nullopt;
}

std::string_view guidance_kind_name(GuidanceKind kind) {
    switch (kind) {
    case GuidanceKind::ClaudeCode: return "claude_code";
    case GuidanceKind::Codex: return "codex";
    case GuidanceKind::Cursor: return "cursor";
    }
    return "";
}

nlohmann::ordered_json to_json(const GuidanceTarget& t) { return core::record_json(t); }
core::RecordType record_type(const GuidanceTarget*) { return core::record_type_of<GuidanceTarget>("GuidanceTarget"); }

nlohmann::ordered_json to_json(const GuidanceUpdateNotice& n) { return core::record_json(n); }
core::RecordType record_type(const GuidanceUpdateNotice*) { return core::record_type_of<GuidanceUpdateNotice>("GuidanceUpdateNotice"); }

// Two kinds of "no path": an error means the tool's folder could not be determined, an empty
// optional that the tool has no global file.
Fallible<std::optional<fs::path>> target_file_path(GuidanceKind kind) {
    switch (kind) {
    case GuidanceKind::ClaudeCode: return TRY(workspace::claude_config_dir()) / "CLAUDE.md";
    case GuidanceKind::Codex: {
        return TRY(workspace::codex_home()) / "AGENTS.md";
    }
    case GuidanceKind::Cursor: return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::pair<std::size_t, std::size_t>> find_managed_block(std::string_view text) {
    std::size_t begin = text.find(kGuidanceBegin);
    if (begin == std::string_view::npos) return std::nullopt;
    // Searched for only after the begin marker, so an end marker standing earlier in the text is
    // ignored. A begin marker without an end is no block.
    std::size_t end = text.find(kGuidanceEnd, begin + kGuidanceBegin.size());
    if (end == std::string_view::npos) return std::nullopt;
    // A half-open range that includes both markers: with the end marker at 50, the second offset
    // is 50 plus its length.
    return std::pair{begin, end + kGuidanceEnd.size()};
}

InspectedFile inspect_file(const fs::path& path) {
    auto text = core::read_file(path);
    // "missing" also covers a file that cannot be read or is not UTF-8, and the text is then
    // empty.
    if (!text || !core::is_valid_utf8(*text)) return {"", "missing"};
    auto block = find_managed_block(*text);
    if (!block) return {std::move(*text), "no_block"};
    auto version = block_version(*text, block->first);
    // A version above the shipped one is current too, so an older application does not offer to
    // replace newer guidance.
    const bool current = version && *version >= limits::kGuidanceVersion;
    return {std::move(*text), current ? "up_to_date" : "outdated"};
}

std::string render_block(std::string_view body) {
    // No newline follows the end marker, because apply_guidance puts the block in place of the old
    // range and the text after it brings its own. Trimming the body keeps repeated applies from
    // piling up blank lines.
    return fmt::format("{} v{} -->\n{}\n{}", kGuidanceBegin, limits::kGuidanceVersion, core::trim_unicode(body),
                       kGuidanceEnd);
}

std::string guidance_text(GuidanceKind kind) {
    std::string text(embedded::guidance_template_md);
    // Only the first slot is filled; a second one in the template would stay as literal text.
    if (auto slot = text.find(kIntroSlot); slot != std::string::npos) text.replace(slot, kIntroSlot.size(), intro_sentence(kind));
    return text;
}

std::string guidance_fingerprint(GuidanceKind kind) {
    const std::string text = guidance_text(kind);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
    std::string hex;
    // SHA-256 yields 32 bytes, so kFingerprintBytes must not exceed that. Each byte becomes two
    // digits, 0x0a giving "0a".
    for (std::size_t i = 0; i < limits::kFingerprintBytes; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

std::string guidance_notice_signature() {
    // A new version or a change to either text alters the signature, which brings a dismissed
    // notice back. Cursor is left out because it has no file that could be outdated.
    return fmt::format("v{}-{}-{}", limits::kGuidanceVersion, guidance_fingerprint(GuidanceKind::ClaudeCode),
                       guidance_fingerprint(GuidanceKind::Codex));
}

Fallible<GuidanceTarget> guidance_target(GuidanceKind kind) {
    auto path = TRY(target_file_path(kind));
    if (!path) return std::unexpected(core::say("claude_settings.cursor_no_global", "Cursor 无全局记忆文件，请用复制方式写入项目 AGENTS.md"));
    auto inspected = inspect_file(*path);
    return GuidanceTarget{path->string(), inspected.state, std::move(inspected.text)};
}

Fallible<std::string> apply_guidance(GuidanceKind kind, const std::string& guidance_path, std::string_view body) {
    auto path = TRY(target_file_path(kind));
    if (!path) return std::unexpected(core::say("claude_settings.cursor_no_file", "Cursor 不支持写盘，请复制到项目 AGENTS.md"));
    // The caller's path only confirms the target, and the write goes to the path worked out here.
    // The comparison is purely textual: "/a/./b" equals "/a/b", but links are not resolved.
    if (fs::path(guidance_path).lexically_normal() != path->lexically_normal())
        return std::unexpected(
            core::say("claude_settings.guidance_target", "非法的指令文件目标（不等于当前实例路径 {expected}）: {path}", {path->string(), guidance_path}));
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    if (ec) return std::unexpected(io_error(ec.message()));

    // A file that is there but cannot be read as text is the user's and is never replaced.
    std::string old;
    if (auto text = core::read_file(*path)) {
        if (!core::is_valid_utf8(*text))
            return std::unexpected(io_error(core::say("claude_settings.not_utf8", "{path} 不是 UTF-8 文本，拒绝覆盖（请先手工检查该文件）", {path->string()})));
        // old stays empty when the file is missing, which leads to a fresh file without a backup.
        old = std::move(*text);
    } else if (text.error() != std::errc::no_such_file_or_directory) {
        return std::unexpected(io_error(text.error().message()));
    }
    if (!old.empty()) {
        struct stat st {};
        // The backup holds the same text as the original, so it gets the same permissions: 0100600
        // & 07777 drops the file type and leaves 0600.
        const mode_t mode = ::stat(path->c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
        const std::string name = path->has_filename() ? path->filename().string() : std::string("guidance");
        // Each apply overwrites the previous backup, so it holds the text from just before the
        // latest one. If it cannot be saved, the original is left untouched.
        if (auto saved = core::write_file_atomic_with_mode(path->parent_path() / (name + ".tarnlex.bak"), old, mode); !saved)
            return std::unexpected(io_error(saved.error()));
    }

    const std::string block = render_block(body);
    std::string updated;
    if (auto range = find_managed_block(old)) {
        // Everything outside the markers is kept byte for byte; edits the user made between them
        // are lost here and survive only in the backup.
        updated = old.substr(0, range->first) + block + old.substr(range->second);
    } else {
        // Exactly one blank line separates the user's text from a new block: "A\n\n\n" becomes
        // "A", a blank line, the block and a newline. A file of whitespace alone gets just the
        // block and a newline.
        std::string kept = trim_trailing_space(old);
        updated = kept.empty() ? block + "\n" : kept + "\n\n" + block + "\n";
    }
    if (auto written = core::write_file_atomic(*path, updated); !written) return std::unexpected(io_error(written.error()));
    return path->string();
}

GuidanceUpdateNotice guidance_update_notice(database::Database* db) {
    GuidanceUpdateNotice notice;
    notice.signature = guidance_notice_signature();
    for (auto [kind, label] : {std::pair{GuidanceKind::ClaudeCode, "Claude Code"}, std::pair{GuidanceKind::Codex, "Codex"}}) {
        auto path = target_file_path(kind);
        // A tool whose folder cannot be determined is skipped, so the other one can still be
        // reported.
        if (!path || !*path) continue;
        // Files without a block do not prompt: the notice concerns guidance already applied, not a
        // first installation.
        if (inspect_file(**path).state == "outdated")
            notice.outdated.push_back({std::string(guidance_kind_name(kind)), label, (*path)->string()});
    }
    // Without a database, or when the setting is unset or unreadable, the notice counts as not
    // dismissed.
    std::string dismissed;
    if (db)
        if (auto stored = database::get_setting(*db, db->read(), kGuidanceNoticeSetting); stored && *stored)
            dismissed = **stored;
    notice.should_prompt = !notice.outdated.empty() && dismissed != notice.signature;
    return notice;
}

// Stores the signature it is given rather than computing one, so the caller must pass back the one
// from the notice the user saw.
Fallible<void> dismiss_guidance_notice(database::Database& db, const std::string& signature) {
    return core::as_message(database::set_setting(db, db.main(), kGuidanceNoticeSetting, signature));
}

}  // namespace tarnlex::claude_settings
