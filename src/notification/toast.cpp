/*
 * Shows a dispatch's toast once the desktop shell has published itself through an atomic flag,
 * which nothing here resets. A skipped or failed toast ends up in the log and is not reported to
 * the caller.
 */
#include "notification/toast.h"

#include <atomic>

#include "core/log.h"
#include "notification/channels.h"
#include "platform/desktop_notification.h"

namespace tarnlex::notification {
namespace {

std::atomic<bool> g_shell_running{false};

}  // namespace

void publish_desktop_shell() { g_shell_running.store(true); }

bool desktop_shell_running() { return g_shell_running.load(); }

void show_toast(const ToastText& toast) {
    if (!desktop_shell_running()) {
        core::log::debug(kLogTarget, "[通知] AppHandle 未就绪，跳过系统通知");
        return;
    }
    if (auto shown = platform::show_desktop_notification(toast.title, toast.body); !shown)
        core::log::warn(kLogTarget, "[通知] 系统通知发送失败: {}", shown.error());
}

}  // namespace tarnlex::notification
