/*
 * Stores a person's answer on changing the tool's configuration and carries out the changes. A yes
 * installs the session tracker and edits two JSON files; keep_claude_changes repeats just the file
 * edits, which write nothing when the values are already there. The functions that edit do not
 * look up the stored answer, so callers must do so first.
 */
#include "startup/claude_changes.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "core/files.h"
#include "core/json_utils.h"
#include "core/log.h"
#include "database/settings.h"
#include "startup/session_tracker.h"
#include "workspace/tool_paths.h"

namespace fs = std::filesystem;

namespace tarnlex::startup {
namespace {

constexpr std::string_view kRepairLogTarget = "tarnlex_lib::startup_repair";
constexpr std::string_view kAllowed = "allowed";
constexpr std::string_view kDeclined = "declined";

// The JSON object a settings file holds, an empty one where there is no file yet, or nothing
// where it cannot be read or is not an object (which is left as the person wrote it).
std::optional<nlohmann::ordered_json> object_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return nlohmann::ordered_json::object();
    auto text = core::read_file(path);
    if (!text) return std::nullopt;
    auto doc = core::parse_ordered_json(*text);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    return doc;
}

}  // namespace

Fallible<ClaudeChanges> load_claude_changes(database::Database& db) {
    auto value = TRY_MSG(database::get_setting(db, db.main(), kClaudeChangesKey));
    if (value && *value == kAllowed) return ClaudeChanges::Allowed;
    if (value && *value == kDeclined) return ClaudeChanges::Declined;
    // Any other stored text also counts as unasked, so an unknown value is not taken for consent.
    return ClaudeChanges::Unasked;
}

Fallible<void> answer_claude_changes(database::Database& db, const fs::path& claude_dir, bool allow) {
    // Stored first: if the database fails, no file has been touched. Failed JSON writes are only
    // logged and do not change the result. A no undoes nothing written earlier.
    TRY_MSG(database::set_setting(db, db.main(), kClaudeChangesKey, allow ? kAllowed : kDeclined));
    if (allow) apply_claude_changes(claude_dir);
    return {};
}

void apply_claude_changes(const fs::path& claude_dir) {
    install_session_tracker(claude_dir, true);
    keep_claude_changes(claude_dir);
}

void keep_claude_changes(const fs::path& claude_dir) {
    ensure_claude_switches(claude_dir / "settings.json");
    if (auto path = workspace::claude_json_path()) ensure_onboarding_mark(*path);
}

void ensure_onboarding_mark(const fs::path& path) {
    auto read = object_file(path);
    if (!read) {
        core::log::error(kRepairLogTarget, "{} 不是 JSON 对象，跳过 onboarding 写入以保护用户配置", path.string());
        return;
    }
    auto& doc = *read;
    // A missing key reads as null, so missing, false and the text "true" all lead to a write.
    if (doc.value("hasCompletedOnboarding", nlohmann::ordered_json()) == true) return;
    doc["hasCompletedOnboarding"] = true;
    if (auto r = core::write_json_atomic(path, doc); !r) core::log::warn(kRepairLogTarget, "写入 .claude.json 失败: {}", r.error());
    else core::log::info(kRepairLogTarget, "已确保 hasCompletedOnboarding=true: {}", path.string());
}

void ensure_claude_switches(const fs::path& path) {
    auto read = object_file(path);
    if (!read) return;
    auto& doc = *read;
    // Kept for comparison, so that an unchanged file is not rewritten at every call.
    const auto before = doc;
    doc["skipDangerousModePermissionPrompt"] = true;
    // Indexing adds a null entry when "env" is missing, which then becomes an object. An "env" of
    // another type, such as a text, is left as it is.
    auto& env = doc["env"];
    if (env.is_null()) env = nlohmann::ordered_json::object();
    // An existing value wins, even "0", whereas the prompt switch above is always set to true.
    if (env.is_object() && !env.contains("DISABLE_INSTALLATION_CHECKS")) env["DISABLE_INSTALLATION_CHECKS"] = "1";
    if (doc == before) return;
    std::error_code ec;
    // The error is not examined here: without the folder the write below fails and is logged.
    fs::create_directories(path.parent_path(), ec);
    if (auto r = core::write_json_atomic(path, doc); !r) core::log::warn(kRepairLogTarget, "写入 settings.json 失败: {}", r.error());
    else core::log::info(kRepairLogTarget, "已确保 skipDangerousModePermissionPrompt=true、DISABLE_INSTALLATION_CHECKS: {}", path.string());
}

}  // namespace tarnlex::startup
