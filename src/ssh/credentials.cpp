/*
 * Keeps each host's password and passphrase in one of two stores that share the same service and
 * account names. HostSecrets turns to the system store first, and to encrypted rows in the
 * settings table when that store is absent or fails, or when a lookup finds nothing there.
 * Problems with the system store are logged while reading and writing, so the caller sees the
 * fallback's result; forgetting reports them instead.
 */
#include "ssh/credentials.h"

#include "core/log.h"
#include "core/say.h"
#include "database/database.h"
#include "database/settings.h"
#include "secrets/local_crypto.h"

namespace tarnlex::ssh {

namespace {
constexpr std::string_view kCredentialsLogTarget = "tarnlex_lib::ssh::pool";
constexpr std::string_view kService = "tarnlex-ssh";

std::string account_for(const std::string& host_id, SecretKind kind) {
    return host_id + (kind == SecretKind::Password ? ":password" : ":passphrase");
}

// For host "h1" and a password the key is "ssh.credential.tarnlex-ssh.h1:password". Changing
// either part of the scheme would leave rows already saved unreachable.
std::string settings_key(std::string_view service, std::string_view account) {
    return fmt::format("ssh.credential.{}.{}", service, account);
}

}  // namespace

Fallible<std::optional<std::string>> SealedSettingsStore::read(std::string_view service, std::string_view account) {
    auto stored = TRY_MSG(database::get_setting_raw(db_->main(), settings_key(service, account)));
    // A missing row and an empty value both mean nothing is saved, so neither reaches decryption.
    if (!stored || stored->empty()) return std::optional<std::string>();
    auto plain = secrets::decrypt_value(*stored);
    // A value that cannot be decrypted is an error, not an absence, so the caller can tell a
    // damaged secret from one never saved.
    if (!plain) return std::unexpected(core::say("ssh.credential_unread", "读取已保存的凭据失败: {reason}", {plain.error().display()}));
    return std::optional<std::string>(std::move(*plain));
}

Fallible<void> SealedSettingsStore::write(std::string_view service, std::string_view account, std::string_view secret) {
    // A failed encryption returns here, before the upsert, so the table never receives the plain
    // secret and any earlier row stays as it was.
    const std::string sealed = TRY_MSG(secrets::encrypt_for_storage(secret));
    return core::as_message(database::upsert_setting(db_->main(), settings_key(service, account), sealed));
}

Fallible<void> SealedSettingsStore::remove(std::string_view service, std::string_view account) {
    TRY_MSG(database::delete_setting(db_->main(), settings_key(service, account)));
    return {};
}

HostSecrets::HostSecrets(std::unique_ptr<platform::CredentialStore> primary,
                         std::unique_ptr<platform::CredentialStore> fallback)
    : primary_(std::move(primary)), fallback_(std::move(fallback)) {}

HostSecrets HostSecrets::open(std::shared_ptr<database::Database> db) {
    return HostSecrets(platform::open_secret_service(), std::make_unique<SealedSettingsStore>(std::move(db)));
}

Fallible<std::optional<std::string>> HostSecrets::recall(const std::string& host_id, SecretKind kind) {
    auto account = account_for(host_id, kind);
    if (primary_) {
        auto found = primary_->read(kService, account);
        // An empty answer falls through as well: the secret may have been sealed locally when the
        // system store refused the write. Only a real error is logged.
        if (found && *found) return found;
        if (!found) core::log::warn(kCredentialsLogTarget, "[ssh] {} 读取系统凭据库失败，改用本地加密存储: {}", host_id, found.error());
    }
    return fallback_->read(kService, account);
}

Fallible<void> HostSecrets::remember(const std::string& host_id, SecretKind kind, std::string_view secret) {
    auto account = account_for(host_id, kind);
    if (primary_) {
        auto stored = primary_->write(kService, account, secret);
        if (stored) {
            // One copy only: a sealed copy from an earlier fallback would outlive a forget of this one.
            (void)fallback_->remove(kService, account);
            return {};
        }
        core::log::warn(kCredentialsLogTarget, "[ssh] {} 写入系统凭据库失败，改用本地加密存储: {}", host_id, stored.error());
    }
    return fallback_->write(kService, account, secret);
}

Fallible<void> HostSecrets::forget(const std::string& host_id) {
    std::optional<std::string> first_error;
    for (auto kind : {SecretKind::Password, SecretKind::Passphrase}) {
        auto account = account_for(host_id, kind);
        for (auto* store : {primary_.get(), fallback_.get()}) {
            if (!store) continue;
            // A failure does not stop the loop, so the remaining kinds and stores are still
            // cleared; the first error is kept and returned at the end. With both stores present
            // that makes four removals, with the fallback alone two.
            if (auto r = store->remove(kService, account); !r && !first_error) first_error = r.error();
        }
    }
    if (first_error) return std::unexpected(*first_error);
    return {};
}

}  // namespace tarnlex::ssh
