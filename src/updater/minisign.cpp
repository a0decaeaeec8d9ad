/*
 * Parses minisign key and signature texts and checks a signature against a key with libsodium.
 * Both parsers split the text into lines and decode the base64 ones to an exact length, then copy
 * fixed slices into PublicKey or Signature. Blake2b512 hashes data in pieces, and its 64-byte
 * result is what verify takes for a prehashed signature. verify succeeds only when key id,
 * signature and global signature all match.
 */
#include "updater/minisign.h"

#include <cstring>
#include <fmt/format.h>
#include <sodium.h>
#include <vector>

#include "core/say.h"
#include "core/strict_base64.h"
#include "core/text.h"

namespace tarnlex::updater::minisign {
namespace {

// Blake2b512 casts its 384-byte member to this libsodium type; a larger state would be written
// past the member's end, so the build stops instead.
static_assert(sizeof(crypto_generichash_state) <= 384);

// The lines of a text without their line ends; blank lines are dropped.
std::vector<std::string> text_lines(std::string_view text) {
    std::vector<std::string> out;
    for (std::size_t pos = 0; pos < text.size();) {
        auto end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string line = core::trim(text.substr(pos, end - pos));
        if (!line.empty()) out.push_back(std::move(line));
        pos = end + 1;
    }
    return out;
}

// The size must match exactly because callers copy from fixed offsets: 42 is 2 algorithm bytes, 8
// id bytes and 32 key bytes; 74 is 2, 8 and 64.
Fallible<std::vector<std::uint8_t>> decode_line(std::string_view line, std::size_t size, std::string_view what) {
    auto bytes = core::base64::decode(line);
    if (!bytes) return std::unexpected(core::say("updater.minisign_not_base64", "{what}不是 base64：{reason}", {what, bytes.error()}));
    if (bytes->size() != size) return std::unexpected(core::say("updater.minisign_length", "{what}长度应为 {expected} 字节，实为 {actual}", {what, std::to_string(size), std::to_string(bytes->size())}));
    return std::move(*bytes);
}

bool init_sodium() {
    // The static runs sodium_init once, even with several threads; it answers 1 when the library
    // was already set up, so only a negative value is a failure.
    static const bool ok = sodium_init() >= 0;
    return ok;
}

}  // namespace

Fallible<PublicKey> parse_public_key(std::string_view text) {
    auto lines = text_lines(text);
    if (!lines.empty() && lines.front().starts_with("untrusted comment:")) lines.erase(lines.begin());
    if (lines.size() != 1) return std::unexpected(core::say("updater.minisign_key_lines", "应为一行注释加一行公钥"));
    auto raw = TRY(decode_line(lines[0], 42, core::say("updater.key_line", "公钥")));
    if (raw[0] != 'E' || raw[1] != 'd') return std::unexpected(core::say("updater.minisign_key_algorithm", "不支持的公钥算法"));
    PublicKey key;
    std::memcpy(key.key_id.data(), raw.data() + 2, 8);
    std::memcpy(key.key.data(), raw.data() + 10, 32);
    return key;
}

Fallible<Signature> parse_signature(std::string_view text) {
    auto lines = text_lines(text);
    if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment:"))
        return std::unexpected(core::say("updater.minisign_signature_lines", "应为四行：注释、签名、可信注释、全局签名"));
    auto raw = TRY(decode_line(lines[1], 74, core::say("updater.signature_line", "签名")));
    Signature sig;
    if (raw[0] == 'E' && raw[1] == 'D') sig.prehashed = true;
    else if (!(raw[0] == 'E' && raw[1] == 'd')) return std::unexpected(core::say("updater.minisign_signature_algorithm", "不支持的签名算法"));
    std::memcpy(sig.key_id.data(), raw.data() + 2, 8);
    std::memcpy(sig.signature.data(), raw.data() + 10, 64);
    // The comment is what follows the prefix, as minisign signs it.
    std::string_view comment = lines[2];
    comment.remove_prefix(std::string_view("trusted comment:").size());
    // Just one space is dropped as the separator; a second one would be signed text, and losing it
    // would break the global check.
    if (comment.starts_with(' ')) comment.remove_prefix(1);
    sig.trusted_comment = std::string(comment);
    auto global = TRY(decode_line(lines[3], 64, core::say("updater.global_signature_line", "全局签名")));
    std::memcpy(sig.global_signature.data(), global.data(), 64);
    return sig;
}

Blake2b512::Blake2b512() {
    init_sodium();
    crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_.data()), nullptr, 0, 64);
}

void Blake2b512::update(std::span<const std::uint8_t> bytes) {
    crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_.data()), bytes.data(), bytes.size());
}

// The output length must equal the 64 given at init. Finalising ends the state, so one object
// gives one digest.
std::array<std::uint8_t, 64> Blake2b512::finish() {
    std::array<std::uint8_t, 64> out{};
    crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_.data()), out.data(), out.size());
    return out;
}

Fallible<void> verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> signed_bytes) {
    if (!init_sodium()) return std::unexpected(core::say("updater.sodium_failed", "密码库初始化失败"));
    // Compared first so that a signature from another key gets its own message; the id proves
    // nothing by itself.
    if (key.key_id != signature.key_id) return std::unexpected(core::say("updater.key_id_mismatch", "签名的密钥 ID 与公钥不符"));
    if (crypto_sign_verify_detached(signature.signature.data(), signed_bytes.data(), signed_bytes.size(), key.key.data()) != 0)
        return std::unexpected(core::say("updater.signature_mismatch", "签名与数据不符"));
    // The signed message is the 64 signature bytes followed by the comment without its prefix, so
    // a 20-byte comment makes 84 bytes. This ties the comment to this one signature.
    std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
    global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
        return std::unexpected(core::say("updater.trusted_comment_mismatch", "可信注释的全局签名不符"));
    return {};
}

}  // namespace tarnlex::updater::minisign
