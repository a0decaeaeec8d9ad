/*
 * Reads and writes the key/value rows of the settings table, sealing and opening secret values on
 * the way. A write passes through stored_setting_value, which decides the stored text, and then
 * through the upsert; a read fetches the stored text first and opens it only if the key is
 * sensitive and the text looks sealed. The raw read and the plain upsert skip the sealing, so
 * their callers deal in stored text.
 */
#include "database/settings.h"
#include "database/settings_write.h"

#include <algorithm>

#include "core/log.h"
#include "core/text.h"

namespace tarnlex::database {

namespace {

// Without a key service, a sealed value cannot be opened and a secret cannot be sealed.
constexpr std::string_view kNoKeyText = "本地加密主密钥未加载";

Result<std::string> open_value(const ValueSealer* sealer, std::string_view sealed) {
    if (sealer == nullptr) return std::unexpected(AppError::custom(std::string(kNoKeyText)));
    return sealer->decrypt_value(sealed);
}

// Decides by the stored text alone, so a sensitive key whose row holds plain text is returned as
// it is and never sent to decryption.
bool looks_sealed(const ValueSealer* sealer, std::string_view stored) {
    // With no sealer installed, nothing is treated as sealed except the format's own marker,
    // so a sealed value is never handed out as if it were the plain text.
    if (sealer != nullptr) return sealer->is_encrypted(stored);
    return stored.starts_with("enc:v1:");
}

}  // namespace

const std::vector<std::string_view>& sensitive_setting_keys() {
    static const std::vector<std::string_view> keys{
        "sync.webdavPassword", "statusline.openrouterQuotaKey", "asr.apiKey", "voicePolish.apiKey",
        "suggestion.apiKey", "claudeProxy.accessKey"};
    return keys;
}

bool is_sensitive_setting_key(std::string_view key) {
    const auto& keys = sensitive_setting_keys();
    // The match is exact and case-sensitive: "asr.apiKey" is sensitive, while "asr.apikey" would
    // be stored and read as plain text.
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

Result<std::optional<std::string>> get_setting_raw(ConnectionHandle& handle, std::string_view key) {
    auto guard = TRY(lock_conn(handle));
    auto stmt = TRY(guard->prepare("SELECT value FROM settings WHERE key = ?1"));
    // From here on a failed bind, a failed step, a missing row and an unreadable value all give an
    // empty optional. Only a failure to lock or to prepare reaches the caller as an error.
    if (!stmt.bind(1, key)) return std::optional<std::string>{};
    auto row = stmt.step();
    if (!row || !*row) return std::optional<std::string>{};
    auto value = stmt.get_text(0);
    if (!value) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(*value));
}

Result<std::optional<std::string>> get_setting(Database& db, ConnectionHandle& handle, std::string_view key) {
    auto value = TRY(get_setting_raw(handle, key));
    if (!value || !is_sensitive_setting_key(key)) return value;
    const auto sealer = db.sealer();
    if (!looks_sealed(sealer.get(), *value)) return value;
    auto opened = open_value(sealer.get(), *value);
    if (!opened) {
        // The failure is logged and then answered as no value, so the caller cannot tell it from a
        // key that was never set.
        core::log::error(kLogTarget, "解密 {} 失败: {}", key, opened.error().display());
        return std::optional<std::string>{};
    }
    return std::optional<std::string>(std::move(*opened));
}

Result<SettingPairs> get_all_settings(Database& db, ConnectionHandle& handle) {
    SettingPairs pairs;
    {
        auto guard = TRY(lock_read_conn(handle));
        auto stmt = TRY(guard->prepare("SELECT key, value FROM settings ORDER BY key"));
        while (TRY(stmt.step())) pairs.emplace_back(TRY(stmt.get_text(0)), TRY(stmt.get_text(1)));
    }
    // Opening runs after the lock is released, so decryption never blocks other users.
    const auto sealer = db.sealer();
    SettingPairs out;
    out.reserve(pairs.size());
    for (auto& [key, value] : pairs) {
        // One damaged row must not cost the front-end every other setting: it is left out, named.
        if (!core::is_valid_utf8(key) || !core::is_valid_utf8(value)) {
            core::log::warn(kLogTarget, "设置 {} 不是合法 UTF-8，已跳过", core::lossy_utf8(key));
            continue;
        }
        if (is_sensitive_setting_key(key) && looks_sealed(sealer.get(), value)) {
            auto opened = open_value(sealer.get(), value);
            if (!opened) {
                core::log::error(kLogTarget, "解密 {} 失败，跳过: {}", key, opened.error().display());
                continue;
            }
            // Overwrites the sealed text in the pair, so the push below handles opened and plain
            // values the same way.
            value = std::move(*opened);
        }
        out.emplace_back(std::move(key), std::move(value));
    }
    return out;
}

// Drops the error, so a failed listing looks like an empty table to the caller.
SettingPairs all_settings_or_empty(Result<SettingPairs> listed) {
    if (!listed) return {};
    return std::move(*listed);
}

Result<std::string> stored_setting_value(Database& db, std::string_view key, std::string_view value) {
    // An empty value skips sealing even for a sensitive key, so a secret can be cleared while no
    // key is loaded.
    if (value.empty() || !is_sensitive_setting_key(key)) return std::string(value);
    const auto sealer = db.sealer();
    auto sealed = sealer ? sealer->encrypt_value(value)
                         : Result<std::string>(std::unexpected(AppError::custom(std::string(kNoKeyText))));
    if (!sealed) {
        core::log::warn(kLogTarget, "加密 {} 失败，拒绝明文存储: {}", key, sealed.error().display());
        return std::unexpected(
            AppError::custom(fmt::format("加密 {} 失败，拒绝明文存储: {}", key, sealed.error().display())));
    }
    return std::move(*sealed);
}

Result<void> set_setting(Database& db, ConnectionHandle& handle, std::string_view key, std::string_view value) {
    // Sealing comes before the write and before the lock. If it fails, TRY returns here and the
    // row keeps its earlier value.
    const auto stored = TRY(stored_setting_value(db, key, value));
    return upsert_setting(handle, key, stored);
}

Result<void> upsert_setting(ConnectionHandle& handle, std::string_view key, std::string_view value) {
    auto guard = TRY(lock_conn(handle));
    return upsert_setting_in(guard.conn(), key, value);
}

Result<void> upsert_setting_in(sql::Connection& conn, std::string_view key, std::string_view value) {
    // An existing key is updated in place. The update sets updated_at itself, because a column
    // default applies only on insert.
    TRY(conn.execute(
        "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value,"
        " updated_at = datetime('now', 'localtime')",
        key, value));
    return {};
}

Result<bool> delete_setting(ConnectionHandle& handle, std::string_view key) {
    auto guard = TRY(lock_conn(handle));
    // The count of deleted rows becomes the answer: deleting an absent key succeeds with false,
    // and only a failed lock or statement is an error.
    return TRY(guard->execute("DELETE FROM settings WHERE key = ?1", key)) != 0;
}

}  // namespace tarnlex::database
