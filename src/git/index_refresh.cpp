#include "git/index_refresh.h"

#include <chrono>
#include <map>
#include <mutex>

#include "git/limits.h"

namespace tarnlex::git {

bool take_index_refresh(const std::filesystem::path& git_dir) {
    using Clock = std::chrono::steady_clock;
    static std::mutex mutex;
    static std::map<std::filesystem::path, Clock::time_point> last;
    std::error_code ec;
    if (std::filesystem::exists(git_dir / "index.lock", ec) || ec) return false;
    // An index written within the file system's time granularity of its files would be written
    // back as racy as it was: such a young one waits until a refresh can settle it.
    const auto written = std::filesystem::last_write_time(git_dir / "index", ec);
    if (ec || std::filesystem::file_time_type::clock::now() - written < limits::kIndexSettleTime) return false;
    const auto now = Clock::now();
    std::lock_guard lock(mutex);
    auto [it, added] = last.try_emplace(git_dir, now);
    if (!added) {
        if (now - it->second < limits::kIndexRefreshInterval) return false;
        it->second = now;
    }
    if (last.size() > limits::kIndexRefreshRepositoriesKept) {
        last.clear();
        last.emplace(git_dir, now);
    }
    return true;
}

}  // namespace tarnlex::git
