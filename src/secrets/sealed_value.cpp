// The "enc:v1:" format: nonce (12) | AES-256-GCM ciphertext | tag (16), base64 with padding.
#include <openssl/crypto.h>

#include "core/say.h"
#include "core/strict_base64.h"
#include "core/text.h"
#include "secrets/aes_gcm.h"
#include "secrets/local_crypto.h"

namespace tarnlex::secrets {

bool is_encrypted(std::string_view text) { return text.starts_with(kPrefix); }

// Draws a new random nonce on each call, so equal plaintexts give different sealed values; GCM
// loses its guarantees if a nonce repeats under one key.
Result<std::string> encrypt_with_key(std::string_view plaintext, const MasterKey& key) {
    auto fail = [](std::string why) { return std::unexpected(AppError::custom(core::say("sync.encrypt_failed", "加密失败: {reason}", {why}))); };
    auto nonce = random_bytes(limits::kNonceBytes);
    if (!nonce) return fail(nonce.error().display());
    auto in = std::span(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size());
    auto body = aes_gcm_seal(key, *nonce, in);
    if (!body) return fail(body.error().display());
    // The nonce is moved only after sealing has used it. A 5-byte plaintext gives 12 + 5 + 16 = 33
    // bytes, which is 44 base64 characters after the prefix.
    Bytes sealed = std::move(*nonce);
    sealed.insert(sealed.end(), body->begin(), body->end());
    return std::string(kPrefix) + core::base64::encode(sealed);
}

Result<std::string> decrypt_with_key(std::string_view value, const MasterKey& key) {
    auto invalid = [](std::string text) { return std::unexpected(AppError::invalid_input(std::move(text))); };
    if (!is_encrypted(value)) return invalid("不是加密格式的字符串");
    auto decoded = core::base64::decode(value.substr(kPrefix.size()));
    if (!decoded) return invalid(fmt::format("base64 解析失败: {}", decoded.error()));
    const auto& bytes = *decoded;
    // Keeps first() and subspan() below in range. Exactly 28 bytes passes: that is a sealed empty
    // string.
    if (bytes.size() < limits::kNonceBytes + limits::kTagBytes) return invalid("密文长度异常");
    const auto all = std::span<const std::uint8_t>(bytes);
    auto plain = aes_gcm_open(key, all.first(limits::kNonceBytes), all.subspan(limits::kNonceBytes));
    // A wrong key and altered bytes both show up as a failed tag check, so the message has to name
    // both.
    if (!plain) return invalid("解密失败：主密钥不匹配或数据已损坏");
    if (auto bad = core::first_invalid_utf8(*plain)) {
        // Wiped before the buffer is freed; unlike a plain memset, this call is not optimised
        // away. The message gives the offset only, not the text.
        OPENSSL_cleanse(plain->data(), plain->size());
        return invalid(fmt::format("明文不是合法 UTF-8: 第 {} 字节起的序列无效", *bad));
    }
    return std::move(*plain);
}

}  // namespace tarnlex::secrets
