#pragma once
// Every size, count and interval of the API profiles area.
#include <cstddef>
#include <cstdint>

namespace tarnlex::api_config::limits {

// Credential backups `.credentials.json.bak.*` kept after a new one is made.
inline constexpr std::size_t kCredentialBackupsKept = 3;
// Characters of a fresh UUID that make a backup name unique within one second.
inline constexpr std::size_t kBackupTagChars = 6;
// Claude Code remembers an approved key by this many trailing characters.
inline constexpr std::size_t kApprovedKeyTailChars = 20;
// The local Anthropic-to-Chat-Completions proxy listens on this port plus the instance offset.
inline constexpr std::uint16_t kChatProxyBasePort = 15900;

}  // namespace tarnlex::api_config::limits
