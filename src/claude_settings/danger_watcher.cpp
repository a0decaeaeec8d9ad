#include "claude_settings/danger_watcher.h"

#include <memory>

#include "claude_settings/danger_guard.h"
#include "core/log.h"
#include "ipc/events.h"

namespace tarnlex::claude_settings {
namespace {

constexpr std::string_view kDangerWatcherLogTarget = "tarnlex_lib::services::danger_confirm";

}  // namespace

void emit_danger_request(const DangerRequest& request) {
    ipc::emit(kDangerRequestEvent, nlohmann::json(to_json(request)));
}

DangerWatcher::DangerWatcher(Sink sink, std::chrono::milliseconds interval)
    : sink_(std::move(sink)), interval_(interval), thread_([this] { run(); }) {}

DangerWatcher::~DangerWatcher() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void DangerWatcher::run() {
    // A refused folder is logged when it becomes refused, not on every pass.
    bool refused = false;
    std::unique_lock lock(mu_);
    while (!stopping_) {
        lock.unlock();
        auto dir = open_exchange_dir();
        if (!dir) {
            if (!refused) core::log::warn(kDangerWatcherLogTarget, "危险命令确认目录不可用，跳过: {}", dir.error());
            refused = true;
        } else {
            refused = false;
            claim_requests(*dir, [this](const DangerRequest& request) {
                try {
                    sink_(request);
                } catch (const std::exception& e) {
                    core::log::warn(kDangerWatcherLogTarget, "发送危险命令确认请求失败: {}", e.what());
                }
            });
        }
        lock.lock();
        wake_.wait_for(lock, interval_, [this] { return stopping_; });
    }
}

void start_danger_guard_services() {
    // Lives until the process ends; never destroyed, so exit does not wait on it.
    static auto* watcher = new DangerWatcher();
    (void)watcher;
    refresh_installed_guard();
}

}  // namespace tarnlex::claude_settings
