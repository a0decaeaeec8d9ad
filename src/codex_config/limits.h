#pragma once
// Every fixed figure of the Codex configuration area.
#include <cstddef>
#include <cstdint>

namespace tarnlex::codex_config::limits {

// Backups of config.toml and auth.json kept per file: enough to step back a few edits.
inline constexpr std::size_t kKeptBackups = 3;
// Login archives kept per family (.adding-new., .aborted., .replaced.): the last few attempts
// stay recoverable without the home filling up.
inline constexpr std::size_t kKeptLoginArchives = 3;

}  // namespace tarnlex::codex_config::limits
