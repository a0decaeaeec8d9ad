#pragma once
// The credential vault all instances of the user share: `shared-credentials/vault.json`, one
// sealed value under the folder's own key, written under a flock(2) lock. Reading never fails;
// a write never replaces a vault it could not read, so no account's tokens are dropped.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "secrets/limits.h"

namespace tarnlex::secrets {

inline constexpr std::string_view kVaultLogTarget = "tarnlex_lib::services::oauth_vault";
inline constexpr std::string_view kFolderName = "shared-credentials";
inline constexpr std::string_view kVaultFileName = "vault.json";
// An unreadable vault.json is kept under this name plus a time stamp.
inline constexpr std::string_view kUnreadableVaultPrefix = "vault.json.unreadable-";
// The front-end notice that an unreadable vault was moved aside; payload {"movedTo": path}.
inline constexpr std::string_view kVaultMovedAsideEvent = "oauth-vault-moved-aside";
inline constexpr std::string_view kLockFileName = "vault.lock";

struct VaultEntry {
    std::string credentials;           // the tool's credential document as JSON text
    std::optional<std::string> email;  // as the caller gave it
    std::string updated_at;            // local RFC 3339 time of the last write
    std::string updated_by;            // label of the writing instance
    bool operator==(const VaultEntry&) const = default;
};

struct VaultFile {
    std::uint32_t v = 1;
    std::map<std::string, VaultEntry> accounts;  // byte order of the account keys
    bool operator==(const VaultFile&) const = default;
};

// Strict reading of the vault JSON: duplicate keys, wrong types, a missing "credentials" or
// trailing text make it invalid; unknown keys are ignored.
Result<VaultFile> parse_vault_file(std::string_view json_text);
// Pretty JSON, two-space indent, fields in their fixed order, accounts in byte order;
// Custom "序列化共享库失败: {error}" for text that is not UTF-8.
Result<std::string> serialize_vault_file(const VaultFile& vault);
// The current local time as RFC 3339 with its numeric offset and 0, 3, 6 or 9 fraction digits.
std::string rfc3339_now();

// "prod" for the default instance, "prod/instance-<n>" for instance n.
std::string instance_label(std::optional<unsigned> instance_number);

// The holder's handle on the vault lock (an open, flock-ed descriptor of `vault.lock`).
// Dropping it releases the lock; the kernel releases it too when the holder dies.
class VaultWriteLock {
public:
    VaultWriteLock(VaultWriteLock&& other) noexcept;
    VaultWriteLock& operator=(VaultWriteLock&& other) noexcept;
    VaultWriteLock(const VaultWriteLock&) = delete;
    VaultWriteLock& operator=(const VaultWriteLock&) = delete;
    ~VaultWriteLock();
    const std::filesystem::path& path() const { return path_; }

private:
    friend class VaultFolder;
    VaultWriteLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::filesystem::path path_;
};

// One vault folder and the label this process writes with. The process-wide vault is one of
// these (see init); tests and tools may address any folder.
class VaultFolder {
public:
    VaultFolder(std::filesystem::path dir, std::string label) : dir_(std::move(dir)), label_(std::move(label)) {}
    const std::filesystem::path& dir() const { return dir_; }
    const std::string& label() const { return label_; }

    // Never fails: missing, unreadable, undecryptable or invalid files read as empty (with a
    // warning for the last two).
    VaultFile load() const;
    std::optional<VaultEntry> lookup(std::string_view account_key) const;

    // One attempt: the lock, none when another holder has it, or Custom
    // "获取共享库写锁失败: {error}".
    Result<std::optional<VaultWriteLock>> try_create_lock() const;
    // Retries every 120 ms until `wait` has passed, then Custom
    // "等待共享凭据库写锁超时（另一个实例正在写入）".
    Result<VaultWriteLock> acquire_write_lock(std::chrono::milliseconds wait = secrets::limits::kVaultLockWait) const;

    // Replaces one account's entry and keeps every other one. The caller holds the lock.
    // A missing vault.json counts as empty. One that cannot be decrypted or parsed (its folder
    // key lost, the file cut short) is moved aside byte for byte as
    // vault.json.unreadable-<time> (0600, never deleted here), the user is told, and the write
    // starts an empty vault. A file that cannot be read at all refuses the write.
    Result<void> upsert(std::string_view account_key, std::string_view credentials,
                        std::optional<std::string> email) const;

private:
    std::filesystem::path dir_;
    std::string label_;
};

// --- The process-wide vault. ---

// Creates `shared-credentials` (0700) under the application data directory and fills the
// process slots; on failure the vault stays unavailable for the life of the process.
void init(const std::filesystem::path& app_data_dir, std::string label);
// The process-wide folder, or none while unavailable.
std::optional<VaultFolder> current();

std::optional<VaultEntry> lookup_entry(std::string_view account_key);
// No lock (and no failure) while the vault is unavailable.
Result<std::optional<VaultWriteLock>> acquire_write_lock();
void release_write_lock(VaultWriteLock lock);
// Custom "凭据共享库未初始化" while the vault is unavailable.
Result<void> upsert_entry(std::string_view account_key, std::string_view credentials, std::optional<std::string> email);

using FreshnessStamp = std::function<std::optional<std::int64_t>(std::string_view credentials)>;
// Whether fresh credentials should replace the stored ones: always when none are stored,
// never when the fresh ones carry no stamp, otherwise only for a strictly newer stamp.
bool should_replace(const std::optional<std::string>& stored, std::string_view fresh, const FreshnessStamp& stamp);

}  // namespace tarnlex::secrets
