/*
 * Keeps the reply language setting and a hook that depends on it in step. A change goes first into
 * settings.json; sync_compact_hook then reads the language back from that file and either installs
 * the script with its PreCompact entry or takes both away, so it must run after the write. A
 * database flag records that the one-time default is settled. Failures in storing the flag or
 * syncing the hook after a set or default call are only logged, so the language itself stays
 * saved.
 */
#include "claude_settings/reply_language.h"

#include <fmt/format.h>

#include "claude_settings/embedded_texts.h"
#include "claude_settings/limits.h"
#include "claude_settings/settings_document.h"
#include "core/files.h"
#include "core/json_utils.h"
#include "core/log.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "core/text.h"
#include "database/database.h"
#include "database/settings.h"
#include "workspace/tool_paths.h"
#include "workspace/workspace_fs.h"

namespace fs = std::filesystem;

namespace tarnlex::claude_settings {
namespace {

constexpr std::string_view kReplyLanguageLogTarget = "tarnlex_lib::services::claude_reply_language";

// U+0000..U+001F, U+007F..U+009F (the C1 controls are C2 80..C2 9F in UTF-8).
bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 || b == 0x7f) return true;
        // Bytes 80..9F are also ordinary continuation bytes (简 is E7 AE 80), so they count only
        // right after C2: C2 85 is a control character, C2 A0 is not.
        if (b == 0xc2 && i + 1 < text.size()) {
            auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return true;
        }
    }
    return false;
}

// Drops our hook from every group of a PreCompact array; a group goes only when that emptied it.
void remove_compact_hook(json& groups) {
    json kept = json::array();
    for (auto& group : groups) {
        auto hooks = group.is_object() ? group.find("hooks") : group.end();
        // Groups without a filled hooks array were not emptied by us, so they pass through
        // unchanged.
        if (!group.is_object() || hooks == group.end() || !hooks->is_array() || hooks->empty()) {
            kept.push_back(std::move(group));
            continue;
        }
        json inner = json::array();
        for (auto& hook : *hooks)
            if (!hook_runs_script(hook, kCompactScriptName)) inner.push_back(std::move(hook));
        // A group holding our hook and another one keeps the other along with its remaining
        // members; a group holding ours alone is dropped here.
        if (inner.empty()) continue;
        *hooks = std::move(inner);
        kept.push_back(std::move(group));
    }
    groups = std::move(kept);
}

// The pointer leads into doc, so it is good only while doc lives and is not changed.
const json* pre_compact(const json& doc) {
    if (!doc.is_object()) return nullptr;
    auto hooks = doc.find("hooks");
    if (hooks == doc.end() || !hooks->is_object()) return nullptr;
    auto groups = hooks->find("PreCompact");
    return groups != hooks->end() && groups->is_array() ? &*groups : nullptr;
}

Fallible<void> remove_hook_and_script(const fs::path& cfg) {
    const fs::path settings = cfg / "settings.json";
    std::error_code ec;
    // Without our entry the settings file is not rewritten at all.
    if (fs::exists(settings, ec) && TRY(compact_hook_installed(cfg))) {
        json doc = TRY(read_settings_object(settings));
        auto hooks = doc.find("hooks");
        if (hooks != doc.end() && hooks->is_object()) {
            if (auto groups = hooks->find("PreCompact"); groups != hooks->end() && groups->is_array()) {
                remove_compact_hook(*groups);
                if (groups->empty()) hooks->erase("PreCompact");
            }
        }
        // The entry goes before the script: if this write fails, the function leaves here and the
        // script stays for the entry that still names it.
        TRY(core::write_json_atomic(settings, doc));
    }
    // The error code is ignored, so a script that is already gone does not fail the call.
    fs::remove(cfg / "hooks" / std::string(kCompactScriptName), ec);
    return {};
}

Fallible<void> install_hook(const fs::path& cfg) {
    const fs::path dir = cfg / "hooks";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(core::say("workspace.folder_uncreated", "创建 {folder} 目录失败: {reason}", {"hooks", ec.message()}));
    const fs::path script = dir / std::string(kCompactScriptName);
    // A script edited by hand is put back.
    if (auto current = core::read_file(script); !current || *current != compact_script()) {
        if (auto written = core::write_file_atomic(script, compact_script()); !written)
            return std::unexpected(core::say("claude_settings.hook_unwritten", "写入压缩 hook 脚本失败: {reason}", {written.error()}));
    }
    // The entry carries the script's path, so one stored for another configuration folder compares
    // unequal below and is replaced.
    const json entry = compact_hook_entry(script);
    const fs::path settings = cfg / "settings.json";
    json doc = TRY(workspace::read_json_or_empty(settings));
    if (const json* groups = pre_compact(doc)) {
        int ours = 0;
        bool same = false;
        for (const auto& group : *groups)
            if (group_runs_script(group, kCompactScriptName)) {
                ++ours;
                same = group == entry;
            }
        // Nothing is written when exactly one group is ours and it equals the entry. Two copies
        // give ours == 2, and a group shared with another hook is not equal; both cases go on to
        // the rebuild.
        if (ours == 1 && same) return {};
    }
    if (!doc.is_object()) return std::unexpected(not_object_refusal(settings.string()));
    json* groups = TRY(hook_event_array(doc, "PreCompact"));
    // Old copies go first, so that one remains after the push; groups points into doc, which is
    // why writing doc saves both steps.
    remove_compact_hook(*groups);
    groups->push_back(entry);
    return core::write_json_atomic(settings, doc);
}

// A failed write leaves the flag unset, so the next apply_reply_language_default looks at the
// default again.
void mark_settled(database::Database* db) {
    if (!db) return;
    if (auto stored = database::set_setting(*db, db->main(), kReplyLanguageSettledSetting, "1"); !stored)
        core::log::warn(kReplyLanguageLogTarget, "记录 Claude 回复语言默认值已了结失败: {}", stored.error().display());
}

void sync_or_log() {
    if (auto synced = sync_compact_hook(); !synced)
        core::log::warn(kReplyLanguageLogTarget, "同步 Claude 压缩摘要语言 hook 失败: {}", synced.error());
}

}  // namespace

nlohmann::ordered_json to_json(const ReplyLanguage& l) { return core::record_json(l); }
core::RecordType record_type(const ReplyLanguage*) { return core::record_type_of<ReplyLanguage>("ReplyLanguage"); }

std::string_view compact_script() { return embedded::tarnlex_compact_language_cjs; }

// install_hook compares stored groups with this value as a whole, so changing a member here, such
// as the time-out, makes the next sync replace installed entries.
json compact_hook_entry(const fs::path& script) {
    return {{"hooks", json::array({{{"type", "command"}, {"command", node_command(script)},
                                    {"timeout", limits::kCompactHookTimeout}}})}};
}

std::optional<std::string> language_of(const json& doc) {
    if (!doc.is_object()) return std::nullopt;
    auto it = doc.find("language");
    if (it == doc.end() || it->is_null()) return std::nullopt;
    // A non-string value still counts as a set language: the hook stays installed and the Chinese
    // default is not applied over it.
    if (!it->is_string()) return core::dump_json(*it);
    std::string trimmed = core::trim_unicode(it->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

Fallible<std::optional<std::string>> read_settings_language(const fs::path& settings_path) {
    return language_of(TRY(workspace::read_json_or_empty(settings_path)));
}

Fallible<bool> compact_hook_installed(const fs::path& config_dir) {
    json doc = TRY(workspace::read_json_or_empty(config_dir / "settings.json"));
    if (const json* groups = pre_compact(doc))
        for (const auto& group : *groups)
            if (group_runs_script(group, kCompactScriptName)) return true;
    return false;
}

Fallible<void> write_language_setting(const std::optional<std::string>& value) {
    const fs::path path = TRY(workspace::claude_settings_path());
    const std::string trimmed = value ? core::trim_unicode(*value) : std::string();
    // No value and a blank one both mean clear.
    const bool clear = trimmed.empty();
    if (!clear) {
        if (has_control_character(trimmed)) return std::unexpected(core::say("claude_settings.language_control", "语言名称不能包含换行或控制字符"));
        // Counted in characters, not bytes: 简体中文 is 4 although it takes 12 bytes; 40 passes and 41
        // is refused.
        if (core::utf8_length(trimmed) > limits::kMaxLanguageChars)
            return std::unexpected(core::say("claude_settings.language_long", "语言名称过长（最多 40 个字符）"));
    }
    std::error_code ec;
    // Leaves before the write below, which would otherwise create the file just to hold no
    // language.
    if (clear && !fs::exists(path, ec)) return {};
    json doc = TRY(read_settings_object(path));
    if (clear) doc.erase("language");
    else doc["language"] = trimmed;
    return core::write_json_atomic(path, doc);
}

Fallible<void> sync_compact_hook() {
    const fs::path cfg = TRY(workspace::claude_config_dir());
    if (TRY(read_settings_language(cfg / "settings.json"))) return install_hook(cfg);
    return remove_hook_and_script(cfg);
}

Fallible<DefaultOutcome> normalize_language(std::string_view ui_language) {
    const fs::path path = TRY(workspace::claude_settings_path());
    const std::string tag = core::ascii_lower(core::trim_unicode(ui_language));
    // " zh-CN " matches after trimming and lower-casing; "zh-tw" does not.
    if (tag != "zh" && tag != "zh-cn" && tag != "zh-sg" && tag != "zh-hans" && tag != "zh-hans-cn")
        return DefaultOutcome::NotChinese;
    json doc = TRY(workspace::read_json_or_empty(path));
    if (language_of(doc)) return DefaultOutcome::AlreadySet;
    // An array or scalar document has no language, so it gets past the check above and must be
    // stopped before the assignment.
    if (!doc.is_object()) return std::unexpected(not_object_refusal(path.string()));
    doc["language"] = std::string(kChineseDefaultLanguage);
    TRY(core::write_json_atomic(path, doc));
    return DefaultOutcome::Applied;
}

Fallible<ReplyLanguage> get_reply_language() {
    const fs::path cfg = TRY(workspace::claude_config_dir());
    const fs::path settings = cfg / "settings.json";
    ReplyLanguage out;
    out.value = TRY(read_settings_language(settings));
    out.settings_path = settings.string();
    out.compact_hook_installed = TRY(compact_hook_installed(cfg));
    return out;
}

Fallible<ReplyLanguage> set_reply_language(database::Database* db, const std::optional<std::string>& value) {
    // A refused or failed write returns here, leaving the flag and the hook as they were.
    TRY(write_language_setting(value));
    mark_settled(db);
    sync_or_log();
    // Read back from disk, so a hook sync that failed shows in compact_hook_installed.
    return get_reply_language();
}

Fallible<void> apply_reply_language_default(database::Database* db, std::string_view ui_language) {
    // Starts as true so that without a database, or when the flag cannot be read, the default is
    // skipped rather than risk overriding a choice the user made.
    bool settled = true;
    if (db) {
        auto stored = database::get_setting(*db, db->read(), kReplyLanguageSettledSetting);
        if (!stored)
            core::log::warn(kReplyLanguageLogTarget, "读取 Claude 回复语言默认值记录失败，本次跳过补写: {}",
                            stored.error().display());
        else settled = *stored == std::optional<std::string>("1");
    }
    if (!settled) {
        // An error here returns before the flag is set, so the default is tried again on the next
        // call.
        switch (TRY(normalize_language(ui_language))) {
        case DefaultOutcome::Applied:
            core::log::info(kReplyLanguageLogTarget, "已按界面语言把 Claude Code 回复语言默认设为「简体中文」");
            mark_settled(db);
            break;
        case DefaultOutcome::AlreadySet: mark_settled(db); break;
        // Left unsettled, so a later switch of the interface to Chinese can still bring the
        // default.
        case DefaultOutcome::NotChinese: break;
        }
    }
    // Runs even when the default was settled long ago, which restores a script or entry that has
    // been changed since.
    sync_or_log();
    return {};
}

}  // namespace tarnlex::claude_settings
