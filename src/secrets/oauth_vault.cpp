// Reading and writing the vault, and the process-wide folder.
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "core/say.h"
#include "core/files.h"
#include "core/local_time.h"
#include "core/log.h"
#include "core/text.h"
#include "ipc/events.h"
#include "secrets/local_crypto.h"
#include "secrets/oauth_vault.h"
#include "secrets/private_files.h"

namespace fs = std::filesystem;

namespace tarnlex::secrets {
namespace {

// The stage decides what a write may do: Missing starts a new vault, Unreadable forbids writing,
// and Decrypt or Parse moves the old file aside first.
enum class ReadStage { Missing, Unreadable, Decrypt, Parse };
struct ReadFailure {
    ReadStage stage;
    std::string text;
};

std::expected<std::string, ReadFailure> read_text(const fs::path& path) {
    auto text = core::read_file(path);
    if (text) return std::move(*text);
    int err = text.error().value();
    // Only ENOENT counts as absent. Any other error, such as a denied permission, means a vault
    // may well exist and must not be treated as empty.
    return std::unexpected(ReadFailure{err == ENOENT ? ReadStage::Missing : ReadStage::Unreadable, errno_text(err)});
}

// Runs read, decrypt and parse in turn and tags the failure with the step that stopped it. The key
// comes from the file beside the vault, not from the process-wide slot, so a missing or bad key
// file also shows up as Decrypt.
std::expected<VaultFile, ReadFailure> read_vault(const fs::path& dir) {
    auto text = TRY(read_text(dir / kVaultFileName));
    auto plain = decrypt_with_key_file(core::trim(text), dir);
    if (!plain) return std::unexpected(ReadFailure{ReadStage::Decrypt, plain.error().display()});
    auto vault = parse_vault_file(*plain);
    if (!vault) return std::unexpected(ReadFailure{ReadStage::Parse, vault.error().detail()});
    return *std::move(vault);
}

// The mutex guards folder, which init fills at most once and current copies out.
struct Slots {
    std::mutex m;
    std::optional<VaultFolder> folder;
};

Slots& slots() {
    static Slots instance;
    return instance;
}

// Moves vault.json to a free vault.json.unreadable-<time> name without replacing anything:
// link(2) fails on an existing name, and the new name is the same inode, so the bytes stay.
Result<fs::path> move_aside(const fs::path& dir) {
    const auto target = dir / kVaultFileName;
    const std::string stamp = core::local_now_text("%Y%m%d-%H%M%S");
    // The first try has no counter; if that name is taken, the next ones end in -2, -3 and so on.
    // Only EEXIST leads to another try, and after 1000 names the search gives up with the vault
    // still in place.
    for (int n = 1;; ++n) {
        auto aside = dir / fmt::format("{}{}{}", kUnreadableVaultPrefix, stamp, n == 1 ? "" : fmt::format("-{}", n));
        if (::link(target.c_str(), aside.c_str()) == 0) {
            ::chmod(aside.c_str(), 0600);
            ::unlink(target.c_str());
            sync_dir(dir);
            return aside;
        }
        if (errno != EEXIST || n >= 1000)
            return std::unexpected(AppError::custom(core::say("accounts.vault_unmoved", "移走无法读取的共享库失败: {cause}", {errno_text(errno)})));
    }
}

}  // namespace

// Meant for reading only: each failure turns into an empty vault, with a log line for Decrypt and
// Parse. Writing back what this returns could erase accounts, which is why upsert calls read_vault
// itself.
VaultFile VaultFolder::load() const {
    auto vault = read_vault(dir_);
    if (vault) return *std::move(vault);
    switch (vault.error().stage) {
        case ReadStage::Missing:
        case ReadStage::Unreadable: break;
        case ReadStage::Decrypt:
            core::log::warn(kVaultLogTarget, "[凭据共享库] 解密失败，本次按空库处理（不会改动文件）: {}", vault.error().text);
            break;
        case ReadStage::Parse:
            core::log::warn(kVaultLogTarget, "[凭据共享库] 内容不是合法 JSON，按空库处理: {}", vault.error().text);
            break;
    }
    return {};
}

// Reads the file anew on each call, so entries written by other processes are seen. An empty
// result means either an unknown account or a vault that could not be opened.
std::optional<VaultEntry> VaultFolder::lookup(std::string_view account_key) const {
    auto vault = load();
    auto it = vault.accounts.find(std::string(account_key));
    if (it == vault.accounts.end()) return std::nullopt;
    return it->second;
}

// A read, change and replace of the whole file. It takes no lock itself, so callers need the write
// lock around it: of two overlapping writers, the later rename would discard the other's entry.
Result<void> VaultFolder::upsert(std::string_view account_key, std::string_view credentials,
                                 std::optional<std::string> email) const {
    // Starting from anything but the real content would drop the other accounts' tokens.
    auto read = read_vault(dir_);
    // Stays empty for a missing vault and for one that cannot be decrypted or parsed; the latter
    // is set aside below before anything is written.
    VaultFile vault;
    if (read) {
        vault = *std::move(read);
    } else if (read.error().stage == ReadStage::Unreadable) {
        return std::unexpected(AppError::custom(
            fmt::format("共享凭据库无法读取，已拒绝写入并保留原文件: {}", read.error().text)));
    }
    // The key comes first: a key file that cannot be read must not cost the user the old vault.
    auto key = TRY(load_or_create_master_key(dir_ / kKeyFileName));
    // Reached with a usable key in hand. If moving the old file fails, the function returns here
    // and the vault remains untouched under its own name.
    if (!read && read.error().stage != ReadStage::Missing) {
        auto aside = TRY(move_aside(dir_));
        core::log::warn(kVaultLogTarget, "[凭据共享库] vault.json 无法{}，已原样移到 {}（不会删除），改用新的空库",
                        read.error().stage == ReadStage::Decrypt ? "解密" : "解析", aside.string());
        ipc::emit(kVaultMovedAsideEvent, nlohmann::json{{"movedTo", aside.string()}});
    }
    vault.v = 1;
    // Replaces the account's whole entry without merging, so passing no email drops one stored
    // earlier. Other accounts are carried over unchanged.
    vault.accounts.insert_or_assign(std::string(account_key),
                                    VaultEntry{std::string(credentials), std::move(email), rfc3339_now(), label_});

    auto json_text = TRY(serialize_vault_file(vault));
    auto sealed = TRY(encrypt_with_key(json_text, key));

    auto target = dir_ / kVaultFileName;
    // The temporary file sits in the same folder because rename replaces a file atomically only
    // within one file system. The pid keeps processes from writing to each other's temporary file.
    auto tmp = dir_ / fmt::format("{}.tmp-{}", kVaultFileName, ::getpid());
    ::unlink(tmp.c_str());  // a leftover of a crashed write with our pid
    auto file = secrets::create_private_file(tmp);
    if (!file) return std::unexpected(AppError::custom(core::say("accounts.vault_temp_unwritten", "写共享库临时文件失败: {cause}", {file.error().message})));
    // Each step runs only if the one before succeeded, and the rename below waits for all of them,
    // so a partly written file never takes the vault's name.
    auto written = secrets::write_all(file->get(), sealed);
    if (written) written = secrets::sync_file(file->get());
    if (written) written = file->close();
    if (!written) {
        ::unlink(tmp.c_str());
        return std::unexpected(AppError::custom(core::say("accounts.vault_temp_unwritten", "写共享库临时文件失败: {cause}", {written.error().display()})));
    }
    // Readers that open the vault during this call get either the whole old file or the whole new
    // one.
    if (::rename(tmp.c_str(), target.c_str()) != 0)
        return std::unexpected(AppError::custom(core::say("accounts.vault_uncommitted", "提交共享库失败: {cause}", {secrets::errno_text(errno)})));
    secrets::sync_dir(dir_);
    return {};
}

// On failure to create the folder nothing is installed: lookups then find nothing,
// acquire_write_lock yields an empty optional and upsert_entry returns an error. Failing to narrow
// the permissions is only logged.
void init(const fs::path& app_data_dir, std::string label) {
    auto dir = app_data_dir / kFolderName;
    if (auto made = secrets::create_private_dirs(dir); !made) {
        core::log::warn(kVaultLogTarget, "[凭据共享库] 创建目录失败，本进程将退回各自的档案快照: {}", made.error().display());
        return;
    }
    if (auto narrowed = secrets::restrict_dir(dir); !narrowed)
        core::log::warn(kVaultLogTarget, "[凭据共享库] 无法把目录权限收紧为 0700: {}", narrowed.error().display());
    {
        auto& s = slots();
        std::lock_guard lock(s.m);
        if (s.folder) return;  // set at most once
        s.folder.emplace(dir, std::move(label));
    }
    core::log::info(kVaultLogTarget, "[凭据共享库] 目录: {}", dir.string());
}

// Returns a copy, so the mutex is released before the caller starts any file work or waits for the
// write lock.
std::optional<VaultFolder> current() {
    auto& s = slots();
    std::lock_guard lock(s.m);
    return s.folder;
}

std::optional<VaultEntry> lookup_entry(std::string_view account_key) {
    auto folder = current();
    if (!folder) return std::nullopt;
    return folder->lookup(account_key);
}

// Three outcomes: an error when the lock could not be had, an empty optional when no folder is set
// and there is nothing to lock, and otherwise the held lock.
Result<std::optional<VaultWriteLock>> acquire_write_lock() {
    auto folder = current();
    if (!folder) return std::optional<VaultWriteLock>{};
    return std::optional<VaultWriteLock>(TRY(folder->acquire_write_lock()));
}

// Takes ownership by value and moves it into a local, so the lock object ends its life when this
// returns.
void release_write_lock(VaultWriteLock lock) {
    [[maybe_unused]] auto released = std::move(lock);
}

Result<void> upsert_entry(std::string_view account_key, std::string_view credentials, std::optional<std::string> email) {
    auto folder = current();
    if (!folder) return std::unexpected(AppError::custom(core::say("accounts.vault_not_ready", "凭据共享库未初始化")));
    return folder->upsert(account_key, credentials, std::move(email));
}

// With stamps 100 stored and 200 fresh the answer is true; with equal stamps it is false, so the
// stored value stays. Nothing stored always accepts the fresh one, even without a stamp.
bool should_replace(const std::optional<std::string>& stored, std::string_view fresh, const FreshnessStamp& stamp) {
    if (!stored) return true;
    auto fresh_stamp = stamp ? stamp(fresh) : std::nullopt;
    // Also covers an empty stamp function, which gives no fresh stamp; the call on the stored
    // value below is thus made only with a callable one.
    if (!fresh_stamp) return false;
    auto stored_stamp = stamp(*stored);
    if (!stored_stamp) return true;
    return *fresh_stamp > *stored_stamp;
}

}  // namespace tarnlex::secrets
