#pragma once
// Share texts: one API profile ("ai.profile") or a whole payload ("ai.profile.bundle"), never
// encrypted, pasted from one installation into another. A plain sync file is accepted too.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api_config/share_records.h"
#include "core/error.h"
#include "database/database.h"
#include "sync/records.h"

namespace tarnlex::sync {

// The share text for scope and filter: the one-profile form when the scope is API profiles
// alone and the filter names exactly one id, otherwise a bundle. Custom "未找到要分享的档案"
// when the one profile is missing (or is an OAuth login).
Result<std::string> build_share_envelope(database::Database& db, const SyncScope& scope,
                                         const std::optional<api_config::ApiProfileFilter>& filter,
                                         std::string_view app_version);

struct ParsedShare {
    SyncExportData data;
    bool single_profile = false;  // the text was one "ai.profile"
};

// Any accepted text as a payload; Custom errors ("内容为空", "不是有效的 JSON: {e}", ...).
Result<ParsedShare> parse_share_envelope(std::string_view text);

// Custom "不支持的协议版本 v{v}，本应用支持 v1" unless v is 1.
Result<void> check_share_version(std::uint64_t v);

// A pasted text may come from anyone: its import takes API profiles and snippets only (never
// settings or Claude files, whose hooks are shell commands), and one profile is always merged.
Result<SyncImportResult> import_share_text(database::Database& db, std::string_view text, ImportMode mode,
                                           const std::optional<std::string>& target_workspace);

}  // namespace tarnlex::sync
