#pragma once
// The e-mail sender: one notification as a multipart/alternative mail (the text and the HTML
// card), submitted over SMTP with TLS always and the channel's sealed password.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "notification/channels.h"
#include "notification/payload.h"
#include "notification/sender.h"

namespace tarnlex::notification {

// The subject: the first non-blank line of the text, line ends as spaces, cut at 78 characters
// with "…"; "Tarnlex 通知" when there is none.
std::string mail_subject(std::string_view text);
// A header value as RFC 2047 encoded words (UTF-8, Base64), folded; ASCII-only text as it is.
std::string encode_header_words(std::string_view text);

// Sends the mail; 250 on success.
Result<std::uint16_t> send_email(const NotificationConfig& channel, const std::string& text, const NotificationPayload& payload,
                                 const SendOptions& options);

}  // namespace tarnlex::notification
