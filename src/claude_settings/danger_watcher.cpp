#include "claude_settings/danger_watcher.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "claude_settings/danger_guard.h"
#include "core/log.h"
#include "ipc/events.h"

namespace tarnlex::claude_settings {
namespace {

constexpr std::string_view kDangerWatcherLogTarget = "tarnlex_lib::services::danger_confirm";

// The exchange folder under inotify: the guard renames each request into it. The folder itself
// is still opened with the refusal checks on every pass; an event only says when to look.
class FolderWatch {
public:
    FolderWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~FolderWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    int fd() const { return fd_; }
    bool watching() const { return wd_ >= 0; }
    void watch(const std::filesystem::path& dir) {
        if (fd_ < 0 || wd_ >= 0) return;
        wd_ = ::inotify_add_watch(fd_, dir.c_str(),
                                  IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW);
    }
    void forget() {
        if (wd_ >= 0) ::inotify_rm_watch(fd_, wd_);
        wd_ = -1;
    }
    // Reads what is queued; a folder removed or moved away is watched again once it is back.
    void drain() {
        alignas(inotify_event) char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) return;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) forget();
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
    }

private:
    int fd_;
    int wd_ = -1;
};

}  // namespace

void emit_danger_request(const DangerRequest& request) {
    ipc::emit(kDangerRequestEvent, nlohmann::json(to_json(request)));
}

DangerWatcher::DangerWatcher(Sink sink, std::chrono::milliseconds interval)
    : sink_(std::move(sink)), interval_(interval), stop_fd_(::eventfd(0, EFD_CLOEXEC)), thread_([this] { run(); }) {}

DangerWatcher::~DangerWatcher() {
    stopping_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
    thread_.join();
    if (stop_fd_ >= 0) ::close(stop_fd_);
}

void DangerWatcher::run() {
    // A refused folder is logged when it becomes refused, not on every pass.
    bool refused = false;
    FolderWatch folder;
    while (!stopping_) {
        auto dir = open_exchange_dir();
        if (!dir) {
            if (!refused) core::log::warn(kDangerWatcherLogTarget, "危险命令确认目录不可用，跳过: {}", dir.error());
            refused = true;
            folder.forget();
        } else {
            refused = false;
            // Watched before it is listed: a request renamed in between wakes the next wait.
            folder.watch(*dir);
            claim_requests(*dir, [this](const DangerRequest& request) {
                try {
                    sink_(request);
                } catch (const std::exception& e) {
                    core::log::warn(kDangerWatcherLogTarget, "发送危险命令确认请求失败: {}", e.what());
                }
            });
        }
        const auto wait = folder.watching() ? std::max(interval_, limits::kDangerWatchFallback) : interval_;
        pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {folder.fd(), POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(std::min<long long>(wait.count(), INT_MAX))) > 0) {
            if (fds[0].revents) return;
            if (fds[1].revents) folder.drain();
        }
    }
}

void start_danger_guard_services() {
    // Lives until the process ends; never destroyed, so exit does not wait on it.
    static auto* watcher = new DangerWatcher();
    (void)watcher;
    refresh_installed_guard();
}

}  // namespace tarnlex::claude_settings
