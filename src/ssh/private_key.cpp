#include "ssh/private_key.h"

#include <libssh/libssh.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "core/say.h"
#include "core/strict_base64.h"
#include "ssh/limits.h"

namespace tarnlex::ssh {

namespace {

// Reads the payload of an OpenSSH key file and tells whether its cipher is other than "none".
bool openssh_key_encrypted(std::string_view text) {
    constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
    constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
    auto b = text.find(kBegin);
    auto e = text.find(kEnd);
    if (b == std::string_view::npos || e == std::string_view::npos || e < b) return false;
    std::string body;
    for (char c : text.substr(b + kBegin.size(), e - b - kBegin.size())) {
        if (!std::isspace(static_cast<unsigned char>(c))) body.push_back(c);
    }
    auto bytes = core::base64::decode(body);
    constexpr std::string_view kMagic("openssh-key-v1\0", 15);
    if (!bytes || bytes->size() < kMagic.size() + 4) return false;
    std::string_view raw(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!raw.starts_with(kMagic)) return false;
    raw.remove_prefix(kMagic.size());
    auto len = (std::uint32_t(std::uint8_t(raw[0])) << 24) | (std::uint32_t(std::uint8_t(raw[1])) << 16) |
               (std::uint32_t(std::uint8_t(raw[2])) << 8) | std::uint32_t(std::uint8_t(raw[3]));
    if (raw.size() < 4 + len) return false;
    return raw.substr(4, len) != "none";
}

bool is_encrypted_key(std::string_view text) {
    return text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos ||
           text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos || openssh_key_encrypted(text);
}

}  // namespace

PrivateKey::~PrivateKey() {
    if (key_) ssh_key_free(key_);
}

Fallible<PrivateKey> load_private_key(const std::filesystem::path& path, const std::optional<std::string>& passphrase) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (ec) return std::unexpected(ec.message());
    if (size > limits::kMaxKeyFileBytes) return std::unexpected(core::say("ssh.key_too_large", "文件过大，不是私钥"));
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(core::say("ssh.key_unopened", "无法打开文件"));
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string text = buffer.str();

    bool has_passphrase = passphrase && !passphrase->empty();
    if (text.starts_with("PuTTY-User-Key-File-")) {
        text = TRY(ppk_to_openssh(text, passphrase));
    } else if (is_encrypted_key(text) && !has_passphrase) {
        return std::unexpected(core::say("ssh.key_needs_passphrase", "私钥已加密，需要提供口令（passphrase）"));
    }
    ssh_key key = nullptr;
    int rc = ssh_pki_import_privkey_base64(text.c_str(), has_passphrase ? passphrase->c_str() : nullptr, nullptr,
                                           nullptr, &key);
    if (rc != SSH_OK || !key) {
        if (is_encrypted_key(text)) return std::unexpected(core::say("ssh.key_wrong_passphrase", "口令错误，或私钥文件已损坏"));
        return std::unexpected(core::say("ssh.key_unknown", "无法识别的私钥格式，或私钥文件已损坏"));
    }
    return PrivateKey(key);
}

}  // namespace tarnlex::ssh
