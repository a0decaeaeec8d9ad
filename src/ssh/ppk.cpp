// PuTTY private key files (PPK v2 and v3), turned into an OpenSSH key text libssh can import.
#include <argon2.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <vector>

#include "core/say.h"
#include "core/strict_base64.h"
#include "ssh/limits.h"
#include "ssh/private_key.h"

namespace tarnlex::ssh {

namespace {

using Bytes = std::vector<std::uint8_t>;

struct PpkFile {
    int version = 0;
    std::string algorithm;
    std::map<std::string, std::string> headers;
    Bytes public_blob;
    Bytes private_blob;
};

void put_u32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void put_string(Bytes& out, std::span<const std::uint8_t> s) {
    put_u32(out, static_cast<std::uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}
void put_string(Bytes& out, std::string_view s) {
    put_string(out, std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Reads SSH wire strings (RFC 4251) from a blob.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
    std::optional<std::span<const std::uint8_t>> string() {
        if (data_.size() - pos_ < 4) return std::nullopt;
        std::uint32_t len = (std::uint32_t(data_[pos_]) << 24) | (std::uint32_t(data_[pos_ + 1]) << 16) |
                            (std::uint32_t(data_[pos_ + 2]) << 8) | std::uint32_t(data_[pos_ + 3]);
        pos_ += 4;
        if (data_.size() - pos_ < len) return std::nullopt;
        auto out = data_.subspan(pos_, len);
        pos_ += len;
        return out;
    }

private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

std::string_view trim_line(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
    return s;
}

Fallible<Bytes> base64_lines(const std::vector<std::string_view>& lines, std::size_t& i, std::string_view count_text) {
    int count = 0;
    auto [p, ec] = std::from_chars(count_text.data(), count_text.data() + count_text.size(), count);
    if (ec != std::errc() || count < 0 || i + static_cast<std::size_t>(count) > lines.size())
        return std::unexpected(core::say("ssh.ppk_bad_lines", "PuTTY 私钥文件格式错误（行数）"));
    std::string text;
    for (int n = 0; n < count; ++n) text += trim_line(lines[i++]);
    auto bytes = core::base64::decode(text);
    if (!bytes) return std::unexpected(core::say("ssh.ppk_bad_base64", "PuTTY 私钥文件格式错误（base64）: {reason}", {bytes.error()}));
    return std::move(*bytes);
}

Fallible<PpkFile> parse_ppk(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        lines.push_back(trim_line(text.substr(0, nl)));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    PpkFile f;
    for (std::size_t i = 0; i < lines.size();) {
        auto line = lines[i++];
        if (line.empty()) continue;
        auto colon = line.find(": ");
        if (colon == std::string_view::npos) return std::unexpected(core::say("ssh.ppk_bad", "PuTTY 私钥文件格式错误"));
        std::string key(line.substr(0, colon));
        std::string value(line.substr(colon + 2));
        if (key == "PuTTY-User-Key-File-2" || key == "PuTTY-User-Key-File-3") {
            f.version = key.back() - '0';
            f.algorithm = value;
        } else if (key == "Public-Lines") {
            f.public_blob = TRY(base64_lines(lines, i, value));
        } else if (key == "Private-Lines") {
            f.private_blob = TRY(base64_lines(lines, i, value));
        } else {
            f.headers[key] = value;
        }
    }
    if (f.version == 0) return std::unexpected(core::say("ssh.ppk_version", "不支持的 PuTTY 私钥文件版本"));
    return f;
}

Fallible<Bytes> from_hex(std::string_view hex) {
    if (hex.size() % 2) return std::unexpected(core::say("ssh.ppk_bad_hex", "PuTTY 私钥文件格式错误（十六进制）"));
    Bytes out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned v = 0;
        auto [p, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
        if (ec != std::errc() || p != hex.data() + i + 2) return std::unexpected(core::say("ssh.ppk_bad_hex", "PuTTY 私钥文件格式错误（十六进制）"));
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

Bytes sha1(std::initializer_list<std::span<const std::uint8_t>> parts) {
    Bytes out(SHA_DIGEST_LENGTH);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
    for (auto part : parts) EVP_DigestUpdate(ctx, part.data(), part.size());
    EVP_DigestFinal_ex(ctx, out.data(), nullptr);
    EVP_MD_CTX_free(ctx);
    return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct Keys {
    Bytes cipher_key;  // 32 bytes, empty when the file is not encrypted
    Bytes iv;          // 16 bytes
    Bytes mac_key;
};

Fallible<Keys> derive_keys(const PpkFile& f, bool encrypted, const std::string& pass) {
    Keys k;
    if (f.version == 2) {
        if (encrypted) {
            const std::uint8_t zero[4] = {0, 0, 0, 0};
            const std::uint8_t one[4] = {0, 0, 0, 1};
            auto a = sha1({zero, bytes_of(pass)});
            auto b = sha1({one, bytes_of(pass)});
            k.cipher_key.assign(a.begin(), a.end());
            k.cipher_key.insert(k.cipher_key.end(), b.begin(), b.begin() + 12);
            k.iv.assign(16, 0);
        }
        k.mac_key = sha1({bytes_of("putty-private-key-file-mac-key"), bytes_of(encrypted ? pass : std::string())});
        return k;
    }
    if (!encrypted) return k;  // v3 without encryption: an empty MAC key
    auto header = [&](const char* name) -> std::string {
        auto it = f.headers.find(name);
        return it == f.headers.end() ? std::string() : it->second;
    };
    auto kdf = header("Key-Derivation");
    argon2_type type;
    if (kdf == "Argon2id") {
        type = Argon2_id;
    } else if (kdf == "Argon2i") {
        type = Argon2_i;
    } else if (kdf == "Argon2d") {
        type = Argon2_d;
    } else {
        return std::unexpected(core::say("ssh.ppk_kdf", "不支持的密钥派生算法: {name}", {kdf}));
    }
    std::uint32_t memory = 0, passes = 0, parallelism = 0;
    for (auto [name, out] : {std::pair{"Argon2-Memory", &memory}, std::pair{"Argon2-Passes", &passes},
                             std::pair{"Argon2-Parallelism", &parallelism}}) {
        auto v = header(name);
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), *out);
        if (ec != std::errc() || *out == 0) return std::unexpected(core::say("ssh.ppk_bad_argon2", "PuTTY 私钥文件格式错误（Argon2 参数）"));
    }
    if (memory > limits::kMaxArgon2MemoryKiB) return std::unexpected(core::say("ssh.ppk_argon2_memory", "PuTTY 私钥要求的 Argon2 内存过大"));
    auto salt = TRY(from_hex(header("Argon2-Salt")));
    Bytes out(80);
    int rc = argon2_hash(passes, memory, parallelism, pass.data(), pass.size(), salt.data(), salt.size(), out.data(),
                         out.size(), nullptr, 0, type, ARGON2_VERSION_13);
    if (rc != ARGON2_OK) return std::unexpected(core::say("ssh.ppk_argon2_failed", "Argon2 派生失败: {reason}", {argon2_error_message(rc)}));
    k.cipher_key.assign(out.begin(), out.begin() + 32);
    k.iv.assign(out.begin() + 32, out.begin() + 48);
    k.mac_key.assign(out.begin() + 48, out.end());
    return k;
}

Fallible<Bytes> aes256_cbc_decrypt(const Bytes& data, const Keys& k) {
    if (data.size() % 16) return std::unexpected(core::say("ssh.ppk_bad_length", "PuTTY 私钥文件格式错误（密文长度）"));
    Bytes out(data.size() + 16);
    int n = 0, m = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, k.cipher_key.data(), k.iv.data()) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_DecryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size())) == 1 &&
              EVP_DecryptFinal_ex(ctx, out.data() + n, &m) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::unexpected(core::say("ssh.ppk_decrypt_failed", "解密失败"));
    out.resize(static_cast<std::size_t>(n + m));
    return out;
}

Bytes join(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    Bytes out(a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// The private fields in OpenSSH's order for the key types PuTTY writes.
Fallible<Bytes> openssh_private_fields(const std::string& alg, const Bytes& pub, const Bytes& priv) {
    Reader pr(pub), vr(priv);
    Bytes out;
    put_string(out, alg);
    auto bad = [] { return std::unexpected(core::say("ssh.ppk_incomplete", "PuTTY 私钥内容不完整")); };
    if (alg == "ssh-rsa") {
        auto type = pr.string(), e = pr.string(), n = pr.string();
        auto d = vr.string(), p = vr.string(), q = vr.string(), iqmp = vr.string();
        if (!type || !e || !n || !d || !p || !q || !iqmp) return bad();
        for (auto f : {*n, *e, *d, *iqmp, *p, *q}) put_string(out, f);
    } else if (alg == "ssh-ed25519") {
        auto type = pr.string(), a = pr.string();
        auto k = vr.string();
        if (!type || !a || !k || a->size() != 32 || k->size() != 32) return bad();
        put_string(out, *a);
        put_string(out, join(*k, *a));
    } else if (alg.starts_with("ecdsa-sha2-")) {
        auto type = pr.string(), curve = pr.string(), q = pr.string();
        auto d = vr.string();
        if (!type || !curve || !q || !d) return bad();
        for (auto f : {*curve, *q, *d}) put_string(out, f);
    } else {
        return std::unexpected(core::say("ssh.ppk_key_type", "不支持的 PuTTY 密钥类型: {name}", {alg}));
    }
    return out;
}

std::string openssh_text(const std::string& alg, const Bytes& pub, const Bytes& fields, const std::string& comment) {
    Bytes section;
    std::uint32_t check = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check);
    put_u32(section, check);
    put_u32(section, check);
    section.insert(section.end(), fields.begin(), fields.end());
    put_string(section, comment);
    for (std::uint8_t pad = 1; section.size() % 8; ++pad) section.push_back(pad);
    (void)alg;

    Bytes blob(reinterpret_cast<const std::uint8_t*>("openssh-key-v1"), reinterpret_cast<const std::uint8_t*>("openssh-key-v1") + 14);
    blob.push_back(0);
    put_string(blob, "none");
    put_string(blob, "none");
    put_string(blob, "");
    put_u32(blob, 1);
    put_string(blob, pub);
    put_string(blob, section);
    auto b64 = core::base64::encode(blob);
    std::string text = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    for (std::size_t i = 0; i < b64.size(); i += 70) text += b64.substr(i, 70) + "\n";
    text += "-----END OPENSSH PRIVATE KEY-----\n";
    OPENSSL_cleanse(section.data(), section.size());
    return text;
}

}  // namespace

Fallible<std::string> ppk_to_openssh(std::string_view text, const std::optional<std::string>& passphrase) {
    auto f = TRY(parse_ppk(text));
    auto header = [&](const char* name) {
        auto it = f.headers.find(name);
        return it == f.headers.end() ? std::string() : it->second;
    };
    auto encryption = header("Encryption");
    bool encrypted = encryption != "none";
    if (encrypted && encryption != "aes256-cbc") return std::unexpected(core::say("ssh.ppk_cipher", "不支持的 PuTTY 加密方式: {name}", {encryption}));
    if (encrypted && (!passphrase || passphrase->empty()))
        return std::unexpected(core::say("ssh.key_needs_passphrase", "私钥已加密，需要提供口令（passphrase）"));
    std::string pass = encrypted ? *passphrase : std::string();
    auto keys = TRY(derive_keys(f, encrypted, pass));
    Bytes priv = encrypted ? TRY(aes256_cbc_decrypt(f.private_blob, keys)) : f.private_blob;

    Bytes mac_data;
    put_string(mac_data, f.algorithm);
    put_string(mac_data, encryption);
    put_string(mac_data, header("Comment"));
    put_string(mac_data, f.public_blob);
    put_string(mac_data, priv);
    const EVP_MD* md = f.version == 2 ? EVP_sha1() : EVP_sha256();
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    static const std::uint8_t kEmpty = 0;
    HMAC(md, keys.mac_key.empty() ? &kEmpty : keys.mac_key.data(), static_cast<int>(keys.mac_key.size()),
         mac_data.data(), mac_data.size(), mac, &mac_len);
    auto expected = TRY(from_hex(header("Private-MAC")));
    if (expected.size() != mac_len || CRYPTO_memcmp(expected.data(), mac, mac_len) != 0) {
        return std::unexpected(encrypted ? core::say("ssh.ppk_wrong_passphrase", "口令错误，或 PuTTY 私钥文件已损坏（MAC 校验失败）")
                                         : core::say("ssh.ppk_damaged", "PuTTY 私钥文件已损坏（MAC 校验失败）"));
    }
    auto fields = TRY(openssh_private_fields(f.algorithm, f.public_blob, priv));
    auto out = openssh_text(f.algorithm, f.public_blob, fields, header("Comment"));
    OPENSSL_cleanse(priv.data(), priv.size());
    OPENSSL_cleanse(fields.data(), fields.size());
    return out;
}

}  // namespace tarnlex::ssh
