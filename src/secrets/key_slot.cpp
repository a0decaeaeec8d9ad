// The process-wide key: installed once at set-up, then read by every thread without locking.
#include <atomic>
#include <mutex>

#include "core/file_logs.h"
#include "core/log.h"
#include "core/say.h"
#include "secrets/local_crypto.h"

namespace fs = std::filesystem;

namespace tarnlex::secrets {
namespace {

// Readers test ready and then copy key without the mutex. That works only because key is never
// written again once ready is true.
struct Slot {
    std::mutex install;          // serialises installers only
    std::atomic<bool> ready{false};
    MasterKey key{};             // written once, before ready is published
    std::optional<std::string> problem;  // guarded by install
};

Slot& slot() {
    static Slot instance;
    return instance;
}

void install(const MasterKey& key) {
    auto& s = slot();
    std::lock_guard lock(s.install);
    // Relaxed is enough here, since the mutex already orders this thread after any earlier
    // installer.
    if (s.ready.load(std::memory_order_relaxed)) return;  // the first install wins
    s.key = key;
    // The release store pairs with the acquire load in master_key: a thread that sees true also
    // sees the complete key.
    s.ready.store(true, std::memory_order_release);
}

}  // namespace

// The key file is read or created even when a key is already installed; install then drops the
// newly loaded one.
Result<void> init_master_key(const fs::path& data_dir) {
    auto key = TRY(load_or_create_master_key(data_dir / kKeyFileName));
    install(key);
    return {};
}

bool init_at_startup(const fs::path& data_dir) {
    auto done = init_master_key(data_dir);
    if (done) return true;
    auto text = done.error().display();
    core::startup_log(fmt::format("local_crypto 初始化失败（敏感设置将降级为明文）: {}", text));
    core::log::error("tarnlex_lib", "local_crypto 初始化失败: {}", text);
    auto& s = slot();
    // Taken only after init_master_key has returned, because install locks the same non-recursive
    // mutex.
    std::lock_guard lock(s.install);
    s.problem = fmt::format("本机加密主密钥不可用（{}），API 密钥和密码等敏感信息暂时无法保存: {}",
                            (data_dir / kKeyFileName).string(), text);
    return false;
}

std::optional<std::string> key_problem() {
    auto& s = slot();
    std::lock_guard lock(s.install);
    return s.problem;
}

// Hands out a copy of the key, so callers hold no reference into the slot.
Result<MasterKey> master_key() {
    auto& s = slot();
    if (!s.ready.load(std::memory_order_acquire)) return std::unexpected(AppError::custom(core::say("accounts.crypto_not_ready", "local_crypto 未初始化")));
    return s.key;
}

Result<std::string> encrypt_value(std::string_view plaintext) {
    auto key = TRY(master_key());
    return encrypt_with_key(plaintext, key);
}

Result<std::string> decrypt_value(std::string_view value) {
    auto key = TRY(master_key());
    return decrypt_with_key(value, key);
}

// Uses the key file in dir and leaves the process-wide slot alone, so it works before any key is
// installed.
Result<std::string> decrypt_with_key_file(std::string_view value, const fs::path& dir) {
    auto key = TRY(read_master_key_file(dir / kKeyFileName));
    return decrypt_with_key(value, key);
}

Result<std::string> encrypt_for_storage(std::string_view text) {
    // Passing sealed values through makes the call repeatable: storing an already stored value
    // does not seal it twice.
    if (text.empty() || is_encrypted(text)) return std::string(text);
    auto sealed = encrypt_value(text);
    if (sealed) return sealed;
    // Without a key the set-up's own notice says why, which helps the user more than "未初始化".
    auto why = sealed.error().display();
    // The notice replaces the error only while the slot is empty. If a key is installed and
    // sealing itself failed, the sealing error is the true cause and stays.
    if (!slot().ready.load(std::memory_order_acquire))
        if (auto problem = key_problem()) why = *problem;
    core::log::warn(kCryptoLogTarget, "凭据加密失败，已拒绝以明文保存: {}", why);
    return std::unexpected(AppError::custom(core::say("accounts.unsealed_refused", "敏感信息无法加密，已拒绝以明文保存: {reason}", {why})));
}

std::string decrypt_or_empty(std::string_view stored) {
    // The prefix alone decides. Text without it never reaches the cipher and needs no key, so it
    // is readable even while the slot is empty.
    if (!is_encrypted(stored)) return std::string(stored);
    auto plain = decrypt_value(stored);
    if (plain) return *std::move(plain);
    core::log::warn(kCryptoLogTarget, "凭据解密失败（.secret_key 缺失或不匹配），该条置空: {}", plain.error().display());
    return {};
}

}  // namespace tarnlex::secrets
