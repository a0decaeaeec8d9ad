/*
 * Sends one event to the channels that want it and decides whether a desktop toast is shown as
 * well; a second path tries out a single configuration. Both deliver through the functions in
 * Delivery, so other senders can be put in place of the real ones. dispatch reads the switches and
 * channels from the database at each call, so changed settings apply to the next event.
 */
#include "notification/dispatch.h"

#include <algorithm>
#include <chrono>

#include "core/log.h"
#include "database/settings.h"
#include "notification/toast.h"
#include "secrets/local_crypto.h"

namespace tarnlex::notification {

Delivery real_delivery(SendOptions options) {
    // The options are captured by value because the returned function outlives this call.
    return {[options](const NotificationConfig& c, const NotificationPayload& p) { return send_to_channel(c, p, options); },
            show_toast};
}

Result<std::uint32_t> dispatch(database::Database& db, const NotificationPayload& payload, const Delivery& delivery) {
    const auto enabled_text = TRY(database::get_setting(db, db.main(), "notifications_enabled"));
    const auto desktop_text = TRY(database::get_setting(db, db.main(), "notifications_desktop"));
    const bool enabled = enabled_text && *enabled_text == "true";
    const bool desktop_allowed = !desktop_text || *desktop_text == "true";
    // A payload that sets desktop overrides both switches: with notifications_enabled off and
    // desktop true, no channel is used but the toast still appears.
    const bool toast = payload.desktop.value_or(enabled && desktop_allowed);
    std::uint32_t accepted = 0;
    // Set only once a mail was accepted, so a failed mail still leaves the toast to carry the
    // event.
    bool mailed = false;
    if (enabled) {
        for (const auto& channel : TRY(enabled_channels(db))) {
            const bool subscribed = payload.event == "test" ||
                                    std::find(channel.events.begin(), channel.events.end(), payload.event) != channel.events.end();
            if (!subscribed) continue;
            // A failed send is logged and the loop goes on, so one broken channel does not keep
            // the event from the rest.
            if (auto sent = delivery.send(channel, payload); sent) {
                ++accepted;
                if (is_email_provider(channel.provider)) mailed = true;
            } else {
                core::log::warn(kLogTarget, "[通知] 发送失败 (id={} provider={}): {}", channel.id, channel.provider,
                                sent.error().display());
            }
        }
    }
    // A mail that went out already carries the event: no toast on top of it.
    if (toast && !mailed) delivery.toast(toast_text(payload));
    return accepted;
}

// Neither the global switch nor the channel's own enabled flag is checked, so a channel can be
// tried before it is turned on. A failed send is reported inside the result.
NotificationSendResult test_notification(database::Database& db, NotificationConfig config, const Delivery& delivery) {
    // The front-end holds the mask (or a sealed value) in place of the secret. The stored one is
    // used only for the provider and address it was configured for.
    const bool stands_for_stored = config.secret == kSecretMask || secrets::is_encrypted(config.secret);
    if (stands_for_stored) {
        std::optional<NotificationConfig> stored;
        // An unsaved configuration has no positive id and so nothing to look up. A failed lookup
        // is treated like a missing channel, and the secret then becomes the mask text.
        if (config.id > 0)
            if (auto found = get_by_id(db, config.id); found) stored = std::move(*found);
        if (stored && stored->provider == config.provider && stored->webhook_url == config.webhook_url)
            config.secret = stored->secret;
        else
            config.secret = std::string(kSecretMask);
    }
    NotificationPayload payload{"test",
                                "",
                                "测试消息",
                                "—",
                                "—",
                                is_email_provider(config.provider) ? "这是一条来自 Tarnlex 的测试通知。你能看到它，说明邮件通道配置正常。"
                                                                   : "这是一条来自 Tarnlex 的测试通知。你能看到它，说明Webhook通道配置正常。",
                                std::nullopt};
    // The steady clock is unaffected by changes to the system time. The time taken is reported for
    // failed sends too.
    const auto start = std::chrono::steady_clock::now();
    auto sent = delivery.send(config, payload);
    NotificationSendResult result;
    result.elapsed_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    if (sent) {
        result.ok = true;
        result.status = *sent;
    } else {
        result.error = sent.error().display();
    }
    return result;
}

}  // namespace tarnlex::notification
