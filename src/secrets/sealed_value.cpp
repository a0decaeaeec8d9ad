// The "enc:v1:" format: nonce (12) | AES-256-GCM ciphertext | tag (16), base64 with padding.
#include <memory>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <vector>

#include "core/text.h"
#include "secrets/local_crypto.h"
#include "secrets/strict_base64.h"

namespace tarnlex::secrets {
namespace {

namespace lim = secrets::limits;

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

std::string openssl_error(std::string_view what) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(what);
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return fmt::format("{}: {}", what, buf);
}

// Runs an update over input in slices, since OpenSSL takes int lengths.
template <class Update>
bool update_sliced(Update update, EVP_CIPHER_CTX* ctx, const unsigned char* in, std::size_t n, unsigned char* out) {
    std::size_t done = 0;
    while (done < n) {
        int slice = static_cast<int>(std::min(n - done, lim::kCipherSliceBytes));
        int written = 0;
        if (update(ctx, out + done, &written, in + done, slice) != 1 || written != slice) return false;
        done += static_cast<std::size_t>(slice);
    }
    return true;
}

}  // namespace

bool is_encrypted(std::string_view text) { return text.starts_with(kPrefix); }

Result<std::string> encrypt_with_key(std::string_view plaintext, const MasterKey& key) {
    auto fail = [](std::string why) { return std::unexpected(AppError::custom(fmt::format("加密失败: {}", why))); };
    if (plaintext.size() > lim::kMaxPlaintextBytes) return fail("明文超过 AES-GCM 的长度上限");

    std::vector<unsigned char> sealed(lim::kNonceBytes + plaintext.size() + lim::kTagBytes);
    unsigned char* nonce = sealed.data();
    unsigned char* body = nonce + lim::kNonceBytes;
    unsigned char* tag = body + plaintext.size();
    if (RAND_bytes(nonce, static_cast<int>(lim::kNonceBytes)) != 1) return fail(openssl_error("随机数生成失败"));

    Ctx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return fail(openssl_error("EVP_CIPHER_CTX_new"));
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(lim::kNonceBytes), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1)
        return fail(openssl_error("AES-256-GCM 初始化失败"));
    auto in = reinterpret_cast<const unsigned char*>(plaintext.data());
    if (!update_sliced(EVP_EncryptUpdate, ctx.get(), in, plaintext.size(), body)) return fail(openssl_error("AES-256-GCM 加密失败"));
    int tail = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), tag, &tail) != 1 || tail != 0 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(lim::kTagBytes), tag) != 1)
        return fail(openssl_error("AES-256-GCM 收尾失败"));
    return std::string(kPrefix) + secrets::base64::encode(sealed);
}

Result<std::string> decrypt_with_key(std::string_view value, const MasterKey& key) {
    auto invalid = [](std::string text) { return std::unexpected(AppError::invalid_input(std::move(text))); };
    if (!is_encrypted(value)) return invalid("不是加密格式的字符串");
    auto decoded = secrets::base64::decode(value.substr(kPrefix.size()));
    if (!decoded) return invalid(fmt::format("base64 解析失败: {}", decoded.error()));
    const auto& bytes = *decoded;
    if (bytes.size() < lim::kNonceBytes + lim::kTagBytes) return invalid("密文长度异常");

    std::size_t n = bytes.size() - lim::kNonceBytes - lim::kTagBytes;
    const unsigned char* nonce = bytes.data();
    const unsigned char* body = nonce + lim::kNonceBytes;
    std::vector<unsigned char> tag(body + n, body + n + lim::kTagBytes);
    std::string plain(n, '\0');
    auto out = reinterpret_cast<unsigned char*>(plain.data());

    constexpr std::string_view kMismatch = "解密失败：主密钥不匹配或数据已损坏";
    Ctx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(lim::kNonceBytes), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1 ||
        !update_sliced(EVP_DecryptUpdate, ctx.get(), body, n, out) ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(lim::kTagBytes), tag.data()) != 1) {
        ERR_clear_error();
        return invalid(std::string(kMismatch));
    }
    int tail = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), out + n, &tail) != 1) {
        ERR_clear_error();
        // Nothing of an unauthenticated plaintext may linger.
        OPENSSL_cleanse(plain.data(), plain.size());
        return invalid(std::string(kMismatch));
    }
    if (auto bad = core::first_invalid_utf8(plain)) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return invalid(fmt::format("明文不是合法 UTF-8: 第 {} 字节起的序列无效", *bad));
    }
    return plain;
}

}  // namespace tarnlex::secrets
