/*
 * Finds rollout files and tells which session and project each belongs to. collect_rollout_files
 * walks the sessions folder, try_session_meta reads a file's identity record, and locate_rollout
 * joins the two to turn a session reference into a path. Walk problems do not become errors: they
 * clear `complete`, so a caller can tell "not there" from "perhaps not seen".
 */
#include "providers/codex/rollout_files.h"

#include <nlohmann/json.hpp>

#include "core/say.h"
#include "core/text.h"
#include "providers/json_lines.h"
#include "providers/limits.h"
#include "providers/line_reader.h"
#include "transcripts/location.h"
#include "workspace/tool_paths.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tarnlex::providers::codex {
namespace {

// Adds to `out` as it descends, so files found before a failure are kept. The root is level 0.
// is_directory follows symbolic links, so the depth limit is also what ends a cycle of links.
void walk_rollout_dir(const fs::path& dir, int level, RolloutFiles& out) {
    if (level >= limits::kCodexMaxWalkDepth) {
        out.complete = false;
        return;
    }
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        out.complete = false;
        return;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            out.complete = false;
            return;
        }
        std::error_code type_ec;
        // A folder is walked even if its name ends in ".jsonl"; an entry whose type cannot be read
        // is judged by its extension alone.
        if (it->is_directory(type_ec)) walk_rollout_dir(it->path(), level + 1, out);
        else if (it->path().extension() == ".jsonl") out.files.push_back(it->path());
    }
}

std::string text_member(const json& obj, std::string_view key) {
    const auto* text = string_member(obj, key);
    return text ? *text : std::string();
}

}  // namespace

Result<fs::path> sessions_root() { return TRY(core::as_result(workspace::codex_home())) / "sessions"; }

RolloutFiles collect_rollout_files(const fs::path& root) {
    RolloutFiles out;
    std::error_code ec;
    // A missing root gives an empty list that still counts as complete.
    if (!fs::exists(root, ec)) return out;
    walk_rollout_dir(root, 0, out);
    return out;
}

std::optional<CodexSessionMeta> parse_session_meta_line(std::string_view line) {
    const json record = parse_json_line(line);
    if (!record.is_object() || text_member(record, "type") != "session_meta") return std::nullopt;
    // A session_meta without an object payload still yields a meta, with empty fields. Callers
    // therefore test id and cwd for emptiness.
    json payload = record.contains("payload") && record["payload"].is_object() ? record["payload"] : json::object();
    CodexSessionMeta meta{text_member(payload, "id"), text_member(payload, "cwd"), text_member(payload, "timestamp"),
                          std::nullopt};
    if (std::string provider = core::trim(text_member(payload, "model_provider")); !provider.empty())
        meta.model_provider = std::move(provider);
    return meta;
}

Result<CodexSessionMeta> read_session_meta(const fs::path& path) {
    auto reader = TRY(LineReader::open(path));
    // Reading stops at the first session_meta, so only lines up to it can cause a failure, and
    // long files are seldom read far when the record comes early.
    while (auto line = TRY(reader.next())) {
        if (!core::is_valid_utf8(*line)) return std::unexpected(AppError::io("stream did not contain valid UTF-8"));
        if (auto meta = parse_session_meta_line(*line)) return *meta;
    }
    return std::unexpected(AppError::custom(core::say("providers.rollout_no_meta", "JSONL 文件中未找到 session_meta")));
}

std::optional<CodexSessionMeta> try_session_meta(const fs::path& path) {
    auto meta = read_session_meta(path);
    if (!meta) return std::nullopt;
    return *meta;
}

// With "rollout-2025-01-02T03-04-05-abc" the text after the prefix is cut after 20 characters, the
// stamp and its dash, leaving "abc". When nothing would be left after the cut, the whole stem is
// returned.
std::string rollout_session_id(std::string_view stem) {
    constexpr std::string_view kPrefix = "rollout-";
    constexpr std::size_t kStampAndDash = 20;
    const auto at = stem.find(kPrefix);
    if (at == std::string_view::npos) return std::string(stem);
    std::string_view rest = stem.substr(at + kPrefix.size());
    if (rest.size() <= kStampAndDash) return std::string(stem);
    // Codex writes ASCII names; a cut inside a multi-byte character moves to the next character.
    std::size_t cut = kStampAndDash;
    while (cut < rest.size() && (static_cast<unsigned char>(rest[cut]) & 0xC0) == 0x80) ++cut;
    return std::string(rest.substr(cut));
}

std::string session_id_of(const fs::path& file, const std::optional<CodexSessionMeta>& meta) {
    if (meta && !meta->id.empty()) return meta->id;
    return rollout_session_id(core::lossy_utf8(file.stem().string()));
}

// Lower-casing makes paths that differ only in case count as one project: "C:\Work\App\" and
// "c:/work/app" give the same key.
std::string to_forward_slashes(std::string_view path) {
    std::string out(path);
    for (char& c : out)
        if (c == '\\') c = '/';
    out.resize(core::trim_trailing_slashes(out).size());
    return core::unicode_lower(out);
}

bool belongs_to_project(const std::optional<CodexSessionMeta>& meta, const std::string& project_path) {
    // A session without a recorded folder belongs to no project.
    return meta && !meta->cwd.empty() && to_forward_slashes(meta->cwd) == to_forward_slashes(project_path);
}

// The name pass comes first because it opens only files whose names fit; the meta pass may have to
// open every file.
Result<RolloutLookup> locate_rollout(const std::string& session_ref) {
    const fs::path root = TRY(sessions_root());
    RolloutLookup out;
    std::error_code ec;
    if (!fs::exists(root, ec)) {
        out.root_exists = false;
        return out;
    }
    auto collected = collect_rollout_files(root);
    out.complete = collected.complete;
    // A reference that could not be a file name names no session.
    if (!transcripts::claude_sessions::is_safe_session_id(session_ref)) return out;
    const std::string suffix = "-" + session_ref;
    for (const auto& file : collected.files) {
        const std::string stem = core::lossy_utf8(file.stem().string());
        // The dash in the suffix keeps "bc" from matching a stem that ends in "-abc".
        if (stem != session_ref && !stem.ends_with(suffix)) continue;
        auto meta = try_session_meta(file);
        // A suffix can fit by chance: "c" fits a stem ending in "-b-c". A differing meta id
        // rejects the file, while an unreadable meta or an empty id leaves the name as the proof.
        if (meta && !meta->id.empty() && meta->id != session_ref) continue;
        out.file = file;
        return out;
    }
    // Catches files whose names do not carry their session id, such as renamed ones.
    for (const auto& file : collected.files) {
        auto meta = try_session_meta(file);
        if (meta && meta->id == session_ref) {
            out.file = file;
            return out;
        }
    }
    return out;
}

Result<std::optional<fs::path>> find_rollout_file(const std::string& session_ref) {
    auto lookup = TRY(locate_rollout(session_ref));
    return lookup.file;
}

}  // namespace tarnlex::providers::codex
