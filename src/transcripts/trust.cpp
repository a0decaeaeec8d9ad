/*
 * Sets the trust flags by reading the file, changing the parsed document, reading the file again
 * and replacing it only if the bytes are still the same. Calls within this process take turns on
 * one mutex. A change by another program restarts the attempt on the new content, up to a fixed
 * number of tries. Read, parse and write errors go back to the caller, and a document whose flags
 * are already set is not written.
 */
#include "transcripts/trust.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/json_utils.h"
#include "core/log.h"
#include "core/say.h"
#include "core/text.h"
#include "transcripts/limits.h"
#include "transcripts/location.h"
#include "workspace/tool_paths.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tarnlex::transcripts::claude_sessions {
namespace {

constexpr std::string_view kCommandsTarget = "tarnlex_lib::commands::claude_sessions";

// Serialises this command's own calls; other writers are caught by the re-read below.
std::mutex& trust_lock() {
    static std::mutex m;
    return m;
}

// The file's bytes, none when it does not exist.
Fallible<std::optional<std::string>> read_bytes(const fs::path& path) {
    // An empty file counts as existing and gives an empty string, which the caller then hands to
    // the parser.
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::optional<std::string>();
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    if (in) ss << in.rdbuf();
    if (!in || in.bad()) return std::unexpected(core::say("workspace.unread", "读取 {file} 失败: {reason}", {".claude.json", std::strerror(errno)}));
    return std::optional<std::string>(ss.str());
}

// The document with both flags set on every key; whether anything changed.
Fallible<bool> mark(json& doc, const std::vector<std::string>& keys) {
    if (!doc.is_object()) return std::unexpected(core::say("transcripts.claude_json_not_object", ".claude.json 顶层不是 JSON 对象"));
    bool changed = false;
    // Indexing inserts null for a missing key, so a missing value and one of the wrong type are
    // both replaced by an object here. The project entries below work the same way.
    if (!doc["projects"].is_object()) {
        doc["projects"] = json::object();
        changed = true;
    }
    for (const auto& key : keys) {
        json& entry = doc["projects"][key];
        if (!entry.is_object()) {
            entry = json::object();
            changed = true;
        }
        for (const char* flag : {"hasTrustDialogAccepted", "hasCompletedProjectOnboarding"}) {
            auto it = entry.find(flag);
            // Only a real boolean true counts as set: false, 1 or "true" is overwritten. Other
            // members of the entry stay as they are.
            if (it == entry.end() || !it->is_boolean() || !it->get<bool>()) {
                entry[flag] = true;
                changed = true;
            }
        }
    }
    return changed;
}

}  // namespace

Fallible<void> ensure_project_trusted_in(const fs::path& claude_json, std::string_view project_path) {
    std::lock_guard lock(trust_lock());
    // A blank path is a successful no-op, so no entry with a blank key is ever made.
    if (core::trim(project_path).empty()) return {};
    std::vector<std::string> keys{std::string(project_path)};
    // "C:\work\a" is marked under that key and under "C:/work/a"; a path without a backslash has
    // one key.
    if (project_path.find('\\') != std::string_view::npos) {
        std::string slash(project_path);
        std::replace(slash.begin(), slash.end(), '\\', '/');
        keys.push_back(std::move(slash));
    }
    for (int attempt = 0; attempt < limits::kTrustWriteAttempts; ++attempt) {
        auto before = TRY(read_bytes(claude_json));
        // A missing file starts as an empty object and is created by the write.
        json doc = json::object();
        if (before) {
            try {
                doc = core::parse_json_or_throw(*before);
            } catch (const json::exception& e) {
                return std::unexpected(core::say("transcripts.claude_json_unparsed", "解析 .claude.json 失败（拒绝覆盖以保护用户配置）: {reason}", {e.what()}));
            }
        }
        if (!TRY(mark(doc, keys))) return {};
        // Claude Code rewrites this file often: if it changed since we read it, start over on
        // its new content rather than replace that change with our older copy.
        if (TRY(read_bytes(claude_json)) != before) continue;
        TRY(core::write_json_atomic(claude_json, doc, core::NewFileMode::OwnerOnly));
        core::log::info(kCommandsTarget, "已标记项目为已信任: {} ({})", project_path, claude_json.string());
        return {};
    }
    return std::unexpected(core::say("transcripts.claude_json_busy", "写入 .claude.json 失败：文件在写入期间被其他程序反复修改，请稍后重试"));
}

Fallible<void> ensure_project_trusted(std::string_view project_path) {
    // Tested before the path lookup, so a blank project succeeds even where .claude.json cannot be
    // located.
    if (core::trim(project_path).empty()) return {};
    auto path = TRY(workspace::claude_json_path());
    return ensure_project_trusted_in(path, project_path);
}

}  // namespace tarnlex::transcripts::claude_sessions
