#pragma once
// The password envelope of the sync file: Argon2id (v19, 19456 KiB, 2 passes, 1 lane) derives
// a 32-byte key from the password and a fresh 16-byte salt; AES-256-GCM with a fresh 12-byte
// nonce seals the plain file's bytes; salt, nonce and ciphertext-with-tag travel as base64.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tarnlex::sync {

// Custom "密钥派生失败: {e}" when the derivation refuses its input (a salt under 8 bytes, ...).
Result<std::vector<std::uint8_t>> derive_key(std::string_view password, std::span<const std::uint8_t> salt);

// True only when text is one JSON value whose marker `tarnlex_encrypted` is the boolean true
// (the first element of the array form). Never fails.
bool is_encrypted_text(std::string_view text);

// The envelope text of plain under password (pretty-printed). InvalidInput "同步密码不能为空"
// for an empty password; the derivation's error; Custom "加密失败: {e}".
Result<std::string> encrypt_export(std::string_view plain, std::string_view password);

// The plain text of a sync file: plain text as it is when no password was given, an envelope
// opened with the password. The failure is the command error the commands reject with:
// PLAINTEXT_DOWNGRADE for plain text when a password was given, NEED_PASSWORD for an envelope
// without one before anything of it is parsed, then the envelope's checks in order.
std::expected<std::string, core::CommandError> open_sync_file(std::string_view text,
                                                              const std::optional<std::string>& password);

}  // namespace tarnlex::sync
