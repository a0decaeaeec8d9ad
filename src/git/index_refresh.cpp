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
