#pragma once
// Every size cap, time-out and figure of the data store.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tarnlex::database::limits {

// A writer waits this long for another connection's lock before SQLite reports "busy".
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};
// Another program's database read by us gives up a statement after this long, counted from the
// open (each operation opens its own connection), so a crafted file cannot hang a command.
inline constexpr std::chrono::seconds kForeignQueryDeadline{20};
// ...checked every this many virtual-machine steps.
inline constexpr int kForeignProgressSteps = 10'000;
// The schema version this program writes; a file above it is refused untouched.
inline constexpr std::int32_t kSchemaVersion = 55;
// The start page shows this many of the most used projects.
inline constexpr int kDashboardTopProjects = 6;
// get_install_history answers this many rows when the caller gives no limit.
inline constexpr std::uint32_t kInstallHistoryDefaultLimit = 20;
// The heat map covers this many days when the caller gives no period.
inline constexpr std::uint32_t kHeatmapDefaultDays = 180;

// Texts kept for reuse (kept_texts.h) hold at most this many bytes, keys included, and this many
// texts; past either, all are dropped and made again as asked. A key this long or a text over a
// quarter of the room is not kept: a caller cycling through large or many keys only costs misses.
inline constexpr std::size_t kKeptTextBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kKeptTexts = 256;
inline constexpr std::size_t kKeptTextKeyBytes = 4096;

}  // namespace tarnlex::database::limits
