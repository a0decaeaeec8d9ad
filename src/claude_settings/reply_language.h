#pragma once
// Claude Code's reply language (`language` of the local settings.json), the one-time Chinese
// default, and the PreCompact hook that asks for the compaction summary in that language. The
// hook is present exactly while a language is set; every successful set or default call brings
// it in line.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/record_json.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::claude_settings {

inline constexpr std::string_view kCompactScriptName = "tarnlex-compact-language.cjs";
inline constexpr std::string_view kReplyLanguageSettledSetting = "claudeReplyLanguage.defaultSettled";
inline constexpr std::string_view kChineseDefaultLanguage = "简体中文";

struct ReplyLanguage {
    std::optional<std::string> value;
    std::string settings_path;
    bool compact_hook_installed = false;
};
constexpr auto fields_of(const ReplyLanguage*) {
    using R = ReplyLanguage;
    return std::tuple{core::field("value", &R::value), core::field("settingsPath", &R::settings_path),
                      core::field("compactHookInstalled", &R::compact_hook_installed)};
}
nlohmann::ordered_json to_json(const ReplyLanguage& language);

// The script text the application ships.
std::string_view compact_script();
// {"hooks": [{"type": "command", "command": node "<script>", "timeout": 10}]}
nlohmann::json compact_hook_entry(const std::filesystem::path& script);

// `language` of a document: a trimmed non-empty string, or the compact JSON text of any other
// non-null value ("5" for the number 5); none otherwise.
std::optional<std::string> language_of(const nlohmann::json& doc);
Fallible<std::optional<std::string>> read_settings_language(const std::filesystem::path& settings_path);
// Whether hooks.PreCompact of <cfg>/settings.json holds a group running the compact script.
Fallible<bool> compact_hook_installed(const std::filesystem::path& config_dir);

// Trims, validates ("语言名称不能包含换行或控制字符", "语言名称过长（最多 40 个字符）") and writes
// or removes `language`; clearing without a settings.json creates nothing.
Fallible<void> write_language_setting(const std::optional<std::string>& value);
// Installs or removes the hook (and its script) to match the current language.
Fallible<void> sync_compact_hook();

enum class DefaultOutcome { Applied, AlreadySet, NotChinese };
// Sets "简体中文" when the interface language is one of zh, zh-cn, zh-sg, zh-hans, zh-hans-cn and
// no language is set.
Fallible<DefaultOutcome> normalize_language(std::string_view ui_language);

Fallible<ReplyLanguage> get_reply_language();
// An explicit choice (clearing included) also settles the one-time default; the hook follows.
Fallible<ReplyLanguage> set_reply_language(database::Database* db, const std::optional<std::string>& value);
// Once per installation: the Chinese default, then the hook brought in line.
Fallible<void> apply_reply_language_default(database::Database* db, std::string_view ui_language);

}  // namespace tarnlex::claude_settings
