/*
 * Finds the configuration folder, a project's transcript folder and a single session's file by
 * looking at the file system, keeping no state between calls. Both lookups encode the project path
 * the same way and compare the result with folder names. find_session_jsonl may settle for another
 * folder, since the file name there still has to match the session id, while find_project_dir
 * gives up when several folders are merely similar.
 */
#include "transcripts/location.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/say.h"
#include "transcripts/transcript_reader.h"
#include "workspace/tool_paths.h"

namespace fs = std::filesystem;

namespace tarnlex::transcripts::claude_sessions {
namespace {

bool ascii_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

Fallible<fs::path> existing_claude_dir() {
    fs::path dir = TRY(workspace::claude_config_dir());
    std::error_code ec;
    if (!fs::exists(dir, ec)) return std::unexpected(core::say("transcripts.no_claude_dir", "未找到 {path} 目录，请确认已安装 Claude Code CLI", {dir.string()}));
    return dir;
}

// Different paths can share an encoding: "/a/b_c" and "/a/b-c" both give "-a-b-c", so a matching
// folder name alone does not prove the project. Skipping UTF-8 continuation bytes turns "é" (C3
// A9) into a single "-".
std::string encode_project_dir(std::string_view project_path) {
    std::string out;
    out.reserve(project_path.size());
    for (char ch : project_path) {
        auto c = static_cast<unsigned char>(ch);
        if (ascii_alnum(c)) out += ch;
        else if ((c & 0xC0) != 0x80) out += '-';  // one "-" per character, not per byte
    }
    return out;
}

bool is_safe_session_id(std::string_view id) {
    // The explicit length 3 keeps the NUL in the set; without it the view would end before it.
    // Dots are refused only as a whole id, so "a..b" passes.
    return !id.empty() && id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos && id != "." &&
           id != "..";
}

Fallible<std::optional<fs::path>> find_session_jsonl(const fs::path& projects_dir, std::string_view project_path,
                                                     std::string_view session_id) {
    const std::string folder = encode_project_dir(project_path);
    std::error_code ec;
    if (!fs::exists(projects_dir, ec)) {
        core::log::debug(kLogTarget, "[find_session_jsonl] projects_dir 不存在: {}", projects_dir.string());
        return std::optional<fs::path>();
    }
    // Must come before the id is joined to a folder: "../x" would lead out of it.
    if (!is_safe_session_id(session_id)) {
        core::log::debug(kLogTarget, "[find_session_jsonl] 非法会话 ID，不作为文件名使用: {}", session_id);
        return std::optional<fs::path>();
    }
    const std::string file_name = std::string(session_id) + ".jsonl";
    fs::directory_iterator it(projects_dir, ec);
    if (ec) return std::unexpected(ec.message());
    std::optional<fs::path> fallback;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(ec.message());
        // Kept apart from ec, so an entry that cannot be examined is skipped without ending the
        // listing.
        std::error_code entry_ec;
        if (!it->is_directory(entry_ec)) continue;
        fs::path candidate = it->path() / file_name;
        if (!fs::exists(candidate, entry_ec)) continue;
        const std::string name = it->path().filename().string();
        // Containment, not equality: for "-a-b" a folder "-a-b-c" is accepted too. The first such
        // folder holding the file ends the search, even when a fallback was noted earlier.
        if (name.find(folder) != std::string::npos) {
            core::log::debug(kLogTarget, "[find_session_jsonl] 精确匹配: sid={}, dir={}", session_id, name);
            return std::optional<fs::path>(candidate);
        }
        if (!fallback) {
            core::log::debug(kLogTarget, "[find_session_jsonl] 记录回退: sid={}, dir={} (normalized={})", session_id, name, folder);
            fallback = candidate;
        }
    }
    if (!fallback) core::log::debug(kLogTarget, "[find_session_jsonl] 未找到: sid={}, normalized={}", session_id, folder);
    return fallback;
}

std::optional<fs::path> find_project_dir(const fs::path& projects_dir, std::string_view project_path) {
    const std::string folder = encode_project_dir(project_path);
    std::error_code ec;
    fs::directory_iterator it(projects_dir, ec);
    if (ec) return std::nullopt;
    std::vector<fs::path> fuzzy;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        std::error_code entry_ec;
        if (!it->is_directory(entry_ec)) continue;
        const std::string name = it->path().filename().string();
        if (name == folder) return it->path();
        // Similar in either direction: "-a-b" matches both "-a-b-c" and "-a". Candidates are only
        // collected here, so an exact name met later still wins.
        if (name.find(folder) != std::string::npos || folder.find(name) != std::string::npos) fuzzy.push_back(it->path());
    }
    if (fuzzy.size() == 1) return fuzzy.front();
    if (fuzzy.size() > 1)
        core::log::warn(kLogTarget, "[find_project_dir] 项目 {} 无精确目录，模糊候选 {} 个（歧义）→ 放弃定位，避免绑到别项目",
                  project_path, fuzzy.size());
    return std::nullopt;
}

}  // namespace tarnlex::transcripts::claude_sessions
