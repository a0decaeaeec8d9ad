/*
 * Encrypts and decrypts whole buffers with AES-256-GCM through OpenSSL's EVP interface, and draws
 * random bytes. Sealing and opening share the same path: a fresh context, init_gcm, the data in
 * slices, then the final step that produces or checks the tag. The sealed form is the ciphertext
 * with the tag behind it, so its length alone tells where the two parts meet. Sealing reports
 * errors with OpenSSL's text, while opening gives one undifferentiated empty result.
 */
#include "core/say.h"
#include "secrets/aes_gcm.h"

#include <memory>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "core/uuid.h"
#include "secrets/limits.h"

namespace tarnlex::secrets {
namespace {

struct GcmCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using GcmCtx = std::unique_ptr<EVP_CIPHER_CTX, GcmCtxFree>;

// Reports the earliest queued error and empties the rest of the thread's queue, so that a later
// failure does not pick up a stale cause. With nothing queued, as when init_gcm rejects the key
// size itself, the text is just what.
std::string gcm_openssl_error(std::string_view what) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(what);
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return fmt::format("{}: {}", what, buf);
}

// Runs an update over input in slices, since OpenSSL takes int lengths.
template <class Update>
bool update_in_slices(Update update, EVP_CIPHER_CTX* ctx, const unsigned char* in, std::size_t n, unsigned char* out) {
    // With slices of 2^30 bytes, an input of 2^31 + 5 bytes takes three rounds: 2^30, 2^30 and 5.
    // Empty input makes no call and succeeds. GCM yields as many bytes as it takes, so a differing
    // written count is an error and done serves as the offset into both buffers.
    std::size_t done = 0;
    while (done < n) {
        int slice = static_cast<int>(std::min(n - done, limits::kCipherSliceBytes));
        int written = 0;
        if (update(ctx, out + done, &written, in + done, slice) != 1 || written != slice) return false;
        done += static_cast<std::size_t>(slice);
    }
    return true;
}

bool init_gcm(EVP_CIPHER_CTX* ctx, bool encrypt, std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce) {
    auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
    // The order matters: the cipher is chosen first, then the nonce length, and only then are key
    // and nonce loaded. The size check comes before all of it because OpenSSL reads 32 bytes from
    // the key pointer without knowing its length.
    return key.size() == limits::kMasterKeyBytes && init(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
           init(ctx, nullptr, nullptr, key.data(), nonce.data()) == 1;
}

}  // namespace

Result<Bytes> random_bytes(std::size_t n) {
    Bytes out(n);
    if (auto filled = core::os_random_bytes(out); !filled)
        return std::unexpected(AppError::custom(core::say("accounts.random_failed", "随机数生成失败: {cause}", {filled.error().detail()})));
    return out;
}

Result<Bytes> aes_gcm_seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                           std::span<const std::uint8_t> plaintext) {
    if (plaintext.size() > limits::kMaxPlaintextBytes) return std::unexpected(AppError::custom(core::say("accounts.plaintext_too_long", "明文超过 AES-GCM 的长度上限")));
    Bytes sealed(plaintext.size() + limits::kTagBytes);
    GcmCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || !init_gcm(ctx.get(), true, key, nonce)) return std::unexpected(AppError::custom(gcm_openssl_error("AES-256-GCM 初始化失败")));
    if (!update_in_slices(EVP_EncryptUpdate, ctx.get(), plaintext.data(), plaintext.size(), sealed.data()))
        return std::unexpected(AppError::custom(gcm_openssl_error("AES-256-GCM 加密失败")));
    int tail = 0;
    unsigned char* tag = sealed.data() + plaintext.size();
    // The tag exists only after the final step, which adds no ciphertext in GCM; tag can therefore
    // serve as its output pointer before the real tag is written there.
    if (EVP_EncryptFinal_ex(ctx.get(), tag, &tail) != 1 || tail != 0 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(limits::kTagBytes), tag) != 1)
        return std::unexpected(AppError::custom(gcm_openssl_error("AES-256-GCM 收尾失败")));
    return sealed;
}

std::optional<std::string> aes_gcm_open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                        std::span<const std::uint8_t> sealed) {
    // Keeps the subtraction below from wrapping around. Exactly 16 bytes is accepted and stands
    // for an empty plaintext, still subject to the tag check.
    if (sealed.size() < limits::kTagBytes) return std::nullopt;
    const std::size_t n = sealed.size() - limits::kTagBytes;
    Bytes tag(sealed.begin() + static_cast<std::ptrdiff_t>(n), sealed.end());
    std::string plain(n, '\0');
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    GcmCtx ctx(EVP_CIPHER_CTX_new());
    int tail = 0;
    // The update writes plaintext into plain before anything is verified; only the final call
    // compares the tag. Hence the wipe on every failure, and the cleared error queue, which would
    // otherwise leak into a later gcm_openssl_error.
    if (!ctx || !init_gcm(ctx.get(), false, key, nonce) ||
        !update_in_slices(EVP_DecryptUpdate, ctx.get(), sealed.data(), n, out) ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(limits::kTagBytes), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out + n, &tail) != 1) {
        ERR_clear_error();
        OPENSSL_cleanse(plain.data(), plain.size());
        return std::nullopt;
    }
    return plain;
}

}  // namespace tarnlex::secrets
