/*
 * Reads and writes Claude Code's JSON and credential files, turning every failure into an error
 * text for the caller. The JSON readers share one path: text, blank check, parse, object check, so
 * callers get an object to edit or an error before they write. Credentials are handled as plain
 * text or renamed whole, without being parsed.
 */
#include "api_config/claude_files.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

#include "api_config/limits.h"
#include "core/json_utils.h"
#include "core/local_time.h"
#include "core/say.h"
#include "core/text.h"
#include "core/uuid.h"

namespace fs = std::filesystem;

namespace tarnlex::api_config {

Result<std::optional<std::string>> read_text_if_exists(const fs::path& path) {
    if (!path_exists(path)) return std::optional<std::string>();
    // A failed stream open need not set errno; clearing it keeps an older error from being
    // reported, and EIO stands in when it is still 0.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(AppError::custom(std::strerror(errno ? errno : EIO)));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(AppError::custom(std::strerror(errno ? errno : EIO)));
    return std::optional<std::string>(std::move(text));
}

Result<nlohmann::ordered_json> read_json_object(const fs::path& path, std::string_view label, std::string_view not_object) {
    auto text = read_text_if_exists(path);
    if (!text) return std::unexpected(AppError::custom(core::say("workspace.unread", "读取 {file} 失败: {reason}", {label, text.error().display()})));
    // Only a missing or blank file becomes {}. A read error has already returned above, so it
    // cannot pass for an empty file and lead to an overwrite.
    if (!*text || core::trim(**text).empty()) return nlohmann::ordered_json::object();
    nlohmann::ordered_json doc;
    try {
        doc = core::parse_ordered_json_or_throw(**text);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(
            AppError::custom(fmt::format("解析 {} 失败（拒绝覆盖以保护用户配置）: {}", label, core::parse_error_without_text(e))));
    }
    if (!doc.is_object()) return std::unexpected(AppError::custom(std::string(not_object)));
    return doc;
}

Result<nlohmann::ordered_json> read_claude_settings_file(const fs::path& path) {
    return read_json_object(path, "settings.json",
                            fmt::format("{} 的顶层不是 JSON 对象，拒绝自动修改（请先手工检查该文件）", path.string()));
}

Result<nlohmann::ordered_json> read_claude_json_file(const fs::path& path) {
    return read_json_object(path, ".claude.json", ".claude.json 顶层不是 JSON 对象，拒绝覆盖");
}

Result<void> write_json_file(const fs::path& path, const nlohmann::ordered_json& doc, std::string_view label) {
    if (auto w = core::write_json_atomic(path, doc, core::NewFileMode::OwnerOnly); !w)
        return std::unexpected(AppError::custom(core::say("workspace.unwritten", "写入 {file} 失败: {reason}", {label, w.error()})));
    return {};
}

Result<void> write_credential_text(const fs::path& path, std::string_view text) {
    return core::as_result(core::write_text_atomic(path, text, core::NewFileMode::OwnerOnly));
}

// The mode is set after the rename, so an error from that step means the file already has its new
// name. Callers move an existing target aside first.
Result<void> rename_credential(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return std::unexpected(AppError::custom(ec.message()));
    fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
    if (ec) return std::unexpected(AppError::custom(ec.message()));
    return {};
}

Result<void> copy_credential(const fs::path& from, const fs::path& to) {
    auto text = TRY(read_text_if_exists(from));
    // A missing source is an error here, unlike in read_text_if_exists, so a backup cannot succeed
    // without a copy.
    if (!text) return std::unexpected(AppError::custom(std::strerror(ENOENT)));
    return write_credential_text(to, *text);
}

std::string backup_stamp() {
    auto uuid = core::new_uuid_v4();
    // The tag separates two backups made within one second; without a UUID the fixed tag still
    // gives a well-formed name.
    std::string tag = uuid ? uuid->substr(0, limits::kBackupTagChars) : std::string("000000");
    return core::local_now_text("%Y%m%d-%H%M%S") + "-" + tag;
}

bool path_exists(const fs::path& path) {
    std::error_code ec;
    // The link itself is examined, so a dangling symlink exists and reading it fails instead of
    // yielding an empty document. A failed lookup counts as missing.
    return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace tarnlex::api_config
