#pragma once
// Every age and count of the accounts area.
#include <chrono>
#include <cstddef>

namespace tarnlex::accounts::limits {

// A `.switching.` snapshot older than this was left by a switch that never finished.
inline constexpr std::chrono::seconds kStaleSnapshotAge{3600};
// Archives of a host's previous login `.credentials.json.switch-bak.*` kept after each OAuth switch.
inline constexpr std::size_t kRemoteSwitchArchivesKept = 3;
// Characters of a fresh UUID that make an archive name unique within one second.
inline constexpr std::size_t kArchiveTagChars = 8;

}  // namespace tarnlex::accounts::limits
