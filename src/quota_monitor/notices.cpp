/*
 * Holds the process-wide dispatch and sends each payload through it, or to the log while none is
 * installed.
 */
#include "quota_monitor/notices.h"

#include <mutex>

#include "core/log.h"

namespace tarnlex::quota_monitor {
namespace {

std::mutex g_notice_mutex;
NotificationDispatch g_notice_dispatch;

}  // namespace

void install_notification_dispatch(NotificationDispatch dispatch) {
    std::lock_guard lock(g_notice_mutex);
    g_notice_dispatch = std::move(dispatch);
}

Fallible<void> dispatch_notification(const NotificationPayload& payload) {
    NotificationDispatch dispatch;
    {
        // Copied under the lock and called after its release, so a slow dispatch cannot hold up an
        // install.
        std::lock_guard lock(g_notice_mutex);
        dispatch = g_notice_dispatch;
    }
    if (dispatch) return dispatch(payload);
    core::log::info("tarnlex_lib::services::notification", "[通知] {} {}: {}", payload.event, payload.provider,
                    payload.message_preview);
    return {};
}

}  // namespace tarnlex::quota_monitor
