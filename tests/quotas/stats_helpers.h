#pragma once
// What the statistics tests share: file times set to the second, and the zone pinned to UTC so
// local days are the days the fixtures name.
#include <chrono>
#include <ctime>
#include <filesystem>

#include "support/temp_dir.h"

namespace tarnlex::quotas::testing {

inline void set_mtime(const std::filesystem::path& path, std::int64_t unix_seconds) {
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::from_sys(
                                               std::chrono::sys_seconds(std::chrono::seconds(unix_seconds))));
}

class UtcZone {
public:
    UtcZone() { tzset(); }
    ~UtcZone() {
        tz_.reset();
        tzset();
    }

private:
    std::optional<tarnlex::testing::ScopedEnv> tz_{std::in_place, "TZ", "UTC"};
};

}  // namespace tarnlex::quotas::testing
