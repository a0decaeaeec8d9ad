/*
 * Turns the sync file's plain text into a password-sealed JSON record and back. Sealing draws a
 * salt and a nonce, derives the key, encrypts, and stores everything but the password and key in
 * the record. Opening first decides from the marker alone whether the text is sealed, then checks
 * the record's fields, derives the same key from the stored salt and decrypts. The two directions
 * agree through the shared field list, the algorithm names and the cost figures in the limits
 * header.
 */
#include "sync/envelope.h"

#include <argon2.h>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "core/record_read.h"
#include "core/say.h"
#include "core/strict_base64.h"
#include "core/text.h"
#include "database/json_fields.h"
#include "secrets/aes_gcm.h"
#include "sync/limits.h"
#include "sync/records.h"

namespace tarnlex::sync {

namespace jf = database::json_fields;

namespace {

constexpr char kMarker[] = "tarnlex_encrypted";
constexpr std::string_view kAlgorithm = "aes-256-gcm";
constexpr std::string_view kKdf = "argon2id";

// A view, not a copy: the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The member order matters twice: encrypt_export fills the struct by position, and the four base64
// and name strings would swap without a compile error.
struct Envelope {
    bool marker = false;
    std::uint32_t version = 0;
    std::string algorithm, kdf, salt_b64, nonce_b64, ciphertext_b64;
};
// The order here is the file's array form, so the marker must stay first: is_encrypted_text looks
// for it at element 0. Renaming or moving a field makes existing files unreadable.
constexpr auto fields_of(const Envelope*) {
    using E = Envelope;
    using core::field;
    return std::tuple{field(kMarker, &E::marker),         field("version", &E::version),
                      field("algorithm", &E::algorithm),  field("kdf", &E::kdf),
                      field("salt_b64", &E::salt_b64),    field("nonce_b64", &E::nonce_b64),
                      field("ciphertext_b64", &E::ciphertext_b64)};
}
constexpr std::string_view record_name(const Envelope*) { return "EncryptedEnvelope"; }

// The object, or the array of its values in field order.
Result<Envelope> read_envelope(std::string_view text) {
    return core::read_record<Envelope>(TRY(jf::parse_strict(text)), {.sequence = true});
}

core::CommandError invalid(std::string text) { return core::CommandError::from_app_error(AppError::invalid_input(std::move(text))); }

}  // namespace

Result<std::vector<std::uint8_t>> derive_key(std::string_view password, std::span<const std::uint8_t> salt) {
    std::vector<std::uint8_t> key(limits::kKeyBytes);
    // Passes, memory and lanes are plain integers in a row, so swapping them would still compile
    // but give another key. The envelope does not record these costs, so a file opens only with
    // the figures it was sealed with. The null pointer and 0 ask for the raw key without Argon2's
    // encoded string.
    const int rc = argon2_hash(limits::kArgonPasses, limits::kArgonMemoryKiB, limits::kArgonLanes, password.data(),
                               password.size(), salt.data(), salt.size(), key.data(), key.size(), nullptr, 0,
                               Argon2_id, ARGON2_VERSION_13);
    if (rc != ARGON2_OK) return std::unexpected(AppError::custom(core::say("sync.kdf_failed", "密钥派生失败: {reason}", {argon2_error_message(rc)})));
    return key;
}

// Text that does not parse counts as not encrypted, so a damaged envelope takes open_sync_file's
// plain-text path. The marker must be a real boolean: "true" as a string or 1 gives false.
bool is_encrypted_text(std::string_view text) {
    auto parsed = jf::parse_strict(text);
    if (!parsed) return false;
    const nlohmann::json* marker = nullptr;
    if (parsed->is_object()) {
        auto it = parsed->find(kMarker);
        if (it != parsed->end()) marker = &*it;
    } else if (parsed->is_array() && !parsed->empty()) {
        marker = &(*parsed)[0];
    }
    return marker != nullptr && marker->is_boolean() && marker->get<bool>();
}

// Each call draws a new salt and nonce, so the same text and password give a different file every
// time, and no key and nonce pair is deliberately reused, which GCM requires.
Result<std::string> encrypt_export(std::string_view plain, std::string_view password) {
    if (password.empty()) return std::unexpected(AppError::invalid_input(core::say("sync.password_empty", "同步密码不能为空")));
    auto fail = [](const std::string& why) { return std::unexpected(AppError::custom(core::say("sync.encrypt_failed", "加密失败: {reason}", {why}))); };
    auto salt = secrets::random_bytes(limits::kSaltBytes);
    if (!salt) return fail(salt.error().display());
    auto nonce = secrets::random_bytes(limits::kNonceBytes);
    if (!nonce) return fail(nonce.error().display());
    // A derivation failure is passed on with its own message, without the prefix that fail adds.
    auto key = TRY(derive_key(password, *salt));
    auto sealed = secrets::aes_gcm_seal(key, *nonce, bytes_of(plain));
    // The key is wiped before the result is checked, so a failed seal clears it too.
    // OPENSSL_cleanse is used because a plain memset on a buffer about to be freed may be
    // optimised away.
    OPENSSL_cleanse(key.data(), key.size());
    if (!sealed) return fail(sealed.error().display());

    return pretty(core::record_json(Envelope{true, 1, std::string(kAlgorithm), std::string(kKdf), core::base64::encode(*salt),
                                             core::base64::encode(*nonce), core::base64::encode(*sealed)}));
}

std::expected<std::string, core::CommandError> open_sync_file(std::string_view text,
                                                              const std::optional<std::string>& password) {
    // An empty password counts as none given.
    const bool given = password && !password->empty();
    // Whoever gave a password expects an envelope: a plain file in its place was swapped or
    // downgraded by someone who could not seal it, so it is refused, not read.
    if (!is_encrypted_text(text)) {
        if (given) return std::unexpected(core::CommandError{"PLAINTEXT_DOWNGRADE", core::say("sync.plaintext_pull",
                                                                                          "已填写同步密码，但同步文件未加密：文件可能已被替换，已拒绝读取（确认使用明文文件请清空同步密码）")});
        // Returned byte for byte, even when it is not JSON; validating the content is left to the
        // caller.
        return std::string(text);
    }
    if (!given)
        return std::unexpected(core::CommandError{"NEED_PASSWORD", core::say("sync.need_password", "该同步文件已加密，请输入同步密码")});
    auto envelope = read_envelope(text);
    if (!envelope) return std::unexpected(invalid(core::say("sync.bad_file", "同步文件格式错误: {reason}", {envelope.error().detail()})));
    if (!envelope->marker) return std::unexpected(invalid(core::say("sync.not_encrypted", "不是加密的同步文件")));
    // The version is checked before the algorithm names, so a file of another version is reported
    // as such even if its names differ too.
    if (envelope->version != 1) return std::unexpected(invalid(core::say("sync.bad_version", "不支持的同步格式版本 {version}", {std::to_string(envelope->version)})));
    if (envelope->algorithm != kAlgorithm || envelope->kdf != kKdf) return std::unexpected(invalid(core::say("sync.bad_algorithm", "不支持的加密算法/派生算法")));
    auto salt = core::base64::decode(envelope->salt_b64);
    if (!salt) return std::unexpected(invalid(core::say("core.unparsed", "{name} 解析失败: {reason}", {"salt", salt.error()})));
    auto nonce = core::base64::decode(envelope->nonce_b64);
    if (!nonce) return std::unexpected(invalid(core::say("core.unparsed", "{name} 解析失败: {reason}", {"nonce", nonce.error()})));
    auto sealed = core::base64::decode(envelope->ciphertext_b64);
    if (!sealed) return std::unexpected(invalid(core::say("core.unparsed", "{name} 解析失败: {reason}", {"ciphertext", sealed.error()})));
    // Checked before the derivation, so a malformed nonce is refused without paying for Argon2's
    // memory and time. The salt's length is left to derive_key, which reports a short one.
    if (nonce->size() != limits::kNonceBytes) return std::unexpected(invalid(core::say("sync.nonce_length", "nonce 长度错误")));
    auto key = derive_key(*password, *salt);
    if (!key) return std::unexpected(core::CommandError::from_app_error(key.error()));
    auto plain = secrets::aes_gcm_open(*key, *nonce, *sealed);
    OPENSSL_cleanse(key->data(), key->size());
    // GCM's tag check fails alike for a wrong key and for altered data, so one message has to
    // cover both.
    if (!plain) return std::unexpected(invalid(core::say("sync.wrong_password", "解密失败：密码错误或数据已损坏")));
    // A matching tag proves the bytes are those that were sealed, not that they are text, so the
    // encoding is checked separately.
    if (auto bad = core::first_invalid_utf8(*plain))
        return std::unexpected(invalid(core::say("sync.plain_not_utf8", "明文不是合法 UTF-8: 第 {byte} 字节起的序列无效", {std::to_string(*bad)})));
    // plain is an expected, so returning its value without the move would copy the whole text.
    return std::move(*plain);
}

}  // namespace tarnlex::sync
