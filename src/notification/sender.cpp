/*
 * Sends one notification on one channel. The text is rendered first because both paths need it;
 * mail then goes to send_email, and other providers are validated, turned into a webhook request
 * and posted.
 */
#include "notification/sender.h"

#include <fmt/format.h>

#include "notification/email.h"
#include "notification/render.h"
#include "notification/webhook.h"
#include "secrets/local_crypto.h"

namespace tarnlex::notification {

Result<std::string> open_secret(std::string_view stored) {
    if (!secrets::is_encrypted(stored)) return std::string(stored);
    return secrets::decrypt_value(stored);
}

Result<std::uint16_t> send_to_channel(const NotificationConfig& channel, const NotificationPayload& payload,
                                      const SendOptions& options) {
    const std::string text = render_message(channel, payload);
    // Branches off before the secret is opened, since send_email checks and opens it itself.
    if (channel.provider == "email") return send_email(channel, text, payload, options);
    TRY(validate_provider(channel.provider));
    const std::string secret = TRY(open_secret(channel.secret));
    // An empty Clock tests false; a set one lets the caller fix the time passed to
    // webhook_request.
    const auto now = options.now ? options.now() : std::chrono::system_clock::now();
    auto request = TRY(webhook_request(channel.provider, channel.webhook_url, secret, text, payload, now));
    request.timeout = options.webhook_timeout;
    return post_webhook(request);
}

}  // namespace tarnlex::notification
