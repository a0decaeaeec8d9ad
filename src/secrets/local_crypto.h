#pragma once
// The per-install key, values sealed under it, and the shared credential vault: no secret is stored
// in clear.
// Its files in detail: docs/ARCHITECTURE.md, "Areas in detail".
//
// Sealed values "enc:v1:" (AES-256-GCM under a 32-byte key), the key files `.secret_key`
// and the process-wide key slot. Never logs a key or a plaintext, never replaces a key file,
// and never hands back plain text where a sealed value was asked for.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "secrets/limits.h"

namespace tarnlex::secrets {

inline constexpr std::string_view kCryptoLogTarget = "tarnlex_lib::services::local_crypto";
inline constexpr std::string_view kPrefix = "enc:v1:";
inline constexpr std::string_view kKeyFileName = ".secret_key";

using MasterKey = std::array<std::uint8_t, secrets::limits::kMasterKeyBytes>;

// True when text starts with "enc:v1:" exactly (no trimming, case-sensitive).
bool is_encrypted(std::string_view text);

// --- Operations under an explicit key; they never touch the process-wide slot. ---

// Fails with Custom "加密失败: {error}".
Result<std::string> encrypt_with_key(std::string_view plaintext, const MasterKey& key);
// Fails with InvalidInput: "不是加密格式的字符串", "base64 解析失败: {error}", "密文长度异常",
// "解密失败：主密钥不匹配或数据已损坏", "明文不是合法 UTF-8: {error}" (checked in that order).
Result<std::string> decrypt_with_key(std::string_view value, const MasterKey& key);
// Opens value with the `.secret_key` of dir; never creates that file.
Result<std::string> decrypt_with_key_file(std::string_view value, const std::filesystem::path& dir);

// --- Key files. ---

// Exactly 32 bytes, or Custom "无法打开主密钥文件: ..", "主密钥文件读取失败: ..",
// "主密钥文件长度异常：期望 32 字节，实际 {n}".
Result<MasterKey> read_master_key_file(const std::filesystem::path& path);
// A new random key, published complete and 0600 (temporary file, fsync, link without
// replacing) under 0700 folders. When the file exists: Custom "另一进程已创建主密钥，建议重试".
Result<MasterKey> create_master_key(const std::filesystem::path& path);
// Reads path, or creates it; the loser of a creation race reads the winner's key. An existing
// key file that others may read is narrowed to 0600.
Result<MasterKey> load_or_create_master_key(const std::filesystem::path& path);

// --- The process-wide key slot. ---

// Loads or creates `.secret_key` in the instance's data directory and installs it; the first
// successful install wins. A failure leaves the slot empty for the life of the process.
Result<void> init_master_key(const std::filesystem::path& data_dir);
// The set-up's form: init_master_key, and on failure the start-up log line, the error log line
// and the notice of key_problem(). Returns whether a key is installed.
bool init_at_startup(const std::filesystem::path& data_dir);
// Why this process has no key (for the front-end to show), or none when it has one or
// init_at_startup has not run.
std::optional<std::string> key_problem();

// Custom "local_crypto 未初始化" while the slot is empty.
Result<MasterKey> master_key();
Result<std::string> encrypt_value(std::string_view plaintext);
Result<std::string> decrypt_value(std::string_view value);

// What a writer of a secret stores: the empty text and sealed values unchanged, anything else
// sealed. Without a key it refuses (Custom "本机加密密钥不可用，拒绝以明文保存敏感信息: {error}")
// rather than letting the secret reach the disk in clear.
Result<std::string> encrypt_for_storage(std::string_view text);
// What a reader uses: plain text unchanged (stored by an older version), a sealed value
// opened, or the empty text with a warning when it cannot be opened.
std::string decrypt_or_empty(std::string_view stored);

}  // namespace tarnlex::secrets
