// The key files: read exactly 32 bytes; create through a complete temporary file published
// with a link that never replaces, so no reader ever sees a short key and no key is overwritten.
#include <cerrno>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/say.h"
#include "core/log.h"
#include "core/uuid.h"
#include "secrets/local_crypto.h"
#include "secrets/private_files.h"

namespace fs = std::filesystem;

namespace tarnlex::secrets {
namespace {

std::string race_lost() { return core::say("accounts.master_key_race", "另一进程已创建主密钥，建议重试"); }

bool path_present(const fs::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

// Publishes tmp under path without ever replacing an existing file. Hard links give that on
// every local file system; renameat2(RENAME_NOREPLACE) covers the ones without hard links.
// Returns 0 or the errno.
int publish_no_replace(const fs::path& tmp, const fs::path& path) {
    if (::link(tmp.c_str(), path.c_str()) == 0) {
        ::unlink(tmp.c_str());
        return 0;
    }
    int err = errno;
    if (err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK || err == EXDEV) {
        if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return 0;
        err = errno;
    }
    ::unlink(tmp.c_str());
    return err;
}

}  // namespace

Result<MasterKey> read_master_key_file(const fs::path& path) {
    int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) return std::unexpected(AppError::custom(core::say("accounts.master_key_unopened", "无法打开主密钥文件: {cause}", {secrets::errno_text(errno)})));
    secrets::UniqueFd fd(raw);

    MasterKey key{};
    std::size_t total = 0;
    char chunk[secrets::limits::kKeyFileReadChunk];
    for (;;) {
        ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            OPENSSL_cleanse(key.data(), key.size());
            return std::unexpected(AppError::custom(core::say("accounts.master_key_unread", "主密钥文件读取失败: {cause}", {secrets::errno_text(err)})));
        }
        if (n == 0) break;
        // Only the first 32 bytes are kept; the rest is counted for the length message.
        for (std::size_t i = 0; i < static_cast<std::size_t>(n) && total + i < key.size(); ++i) key[total + i] = static_cast<std::uint8_t>(chunk[i]);
        total += static_cast<std::size_t>(n);
    }
    OPENSSL_cleanse(chunk, sizeof chunk);
    if (total != key.size()) {
        OPENSSL_cleanse(key.data(), key.size());
        return std::unexpected(AppError::custom(core::say("accounts.master_key_length", "主密钥文件长度异常：期望 {expected} 字节，实际 {actual}",
                                         {std::to_string(key.size()), std::to_string(total)})));
    }
    return key;
}

Result<MasterKey> create_master_key(const fs::path& path) {
    if (auto made = secrets::create_private_dirs(path.parent_path()); !made)
        return std::unexpected(AppError::custom(core::say("accounts.master_key_folder", "创建主密钥父目录失败: {cause}", {made.error().display()})));
    if (path_present(path)) return std::unexpected(AppError::custom(race_lost()));

    // The kernel's generator, as OpenSSL's own seeds from: drawing through OpenSSL would load its
    // configuration and providers at a first start that needs nothing else of it.
    MasterKey key{};
    if (!core::os_random_bytes(key))
        return std::unexpected(AppError::custom(core::say("accounts.master_key_uncreated", "创建主密钥文件失败: {cause}", {core::say("accounts.no_random", "系统随机数不可用")})));

    auto tmp = secrets::temp_sibling(path);
    auto file = secrets::create_private_file(tmp);
    if (!file) return std::unexpected(AppError::custom(core::say("accounts.master_key_uncreated", "创建主密钥文件失败: {cause}", {file.error().message})));
    auto bytes = std::span(reinterpret_cast<const char*>(key.data()), key.size());
    auto written = secrets::write_all(file->get(), bytes);
    // A key that is not on disk must never be published: a crash would leave it short.
    if (written) written = secrets::sync_file(file->get());
    if (written) written = file->close();
    if (!written) {
        ::unlink(tmp.c_str());
        OPENSSL_cleanse(key.data(), key.size());
        return std::unexpected(AppError::custom(core::say("accounts.master_key_unwritten", "写入主密钥失败: {cause}", {written.error().display()})));
    }
    if (int err = publish_no_replace(tmp, path); err != 0) {
        OPENSSL_cleanse(key.data(), key.size());
        if (err == EEXIST) return std::unexpected(AppError::custom(race_lost()));
        return std::unexpected(AppError::custom(core::say("accounts.master_key_uncreated", "创建主密钥文件失败: {cause}", {secrets::errno_text(err)})));
    }
    secrets::sync_dir(path.parent_path());
    core::log::info(kCryptoLogTarget, "已生成本地加密主密钥: {}", path.string());
    return key;
}

Result<MasterKey> load_or_create_master_key(const fs::path& path) {
    if (!path_present(path)) {
        auto created = create_master_key(path);
        // Losing the race is fine: the winner's file is complete the moment it has its name.
        if (created || !path_present(path)) return created;
    }
    auto key = TRY(read_master_key_file(path));
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) {
        if (::chmod(path.c_str(), 0600) == 0)
            core::log::warn(kCryptoLogTarget, "主密钥文件曾对其他用户可读，已收紧为 0600: {}", path.string());
    }
    return key;
}

}  // namespace tarnlex::secrets
