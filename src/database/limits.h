#pragma once
// Every size cap, time-out and figure of the data store.
#include <chrono>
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

}  // namespace tarnlex::database::limits
