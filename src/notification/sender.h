#pragma once
// One rendered notification delivered on one channel: the webhook senders and the e-mail sender
// behind one switch on the provider.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "core/error.h"
#include "notification/channels.h"
#include "notification/limits.h"
#include "notification/payload.h"

namespace tarnlex::notification {

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct SendOptions {
    std::chrono::milliseconds webhook_timeout = limits::kWebhookTimeout;
    std::chrono::milliseconds smtp_timeout = limits::kSmtpTimeout;
    Clock now;  // empty: the system clock
    // A PEM file of authorities the mail server's certificate may chain to instead of the
    // system's; empty: the system's.
    std::filesystem::path ca_file;
};

// Renders the message and sends it: the HTTP status of a webhook, or 250 for an accepted mail.
// The stored secret is opened only here, for this send.
Result<std::uint16_t> send_to_channel(const NotificationConfig& channel, const NotificationPayload& payload,
                                      const SendOptions& options = {});

// A stored secret for a send: plain text (an older row) as it is, a sealed one opened.
Result<std::string> open_secret(std::string_view stored);

}  // namespace tarnlex::notification
