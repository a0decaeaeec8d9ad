#pragma once
// Every size cap and time-out of the notification senders.
#include <chrono>
#include <cstddef>

namespace tarnlex::notification::limits {

// One webhook request, connect to the last byte of the answer: a chat service that hangs must
// not hold up the channels after it for long.
inline constexpr std::chrono::milliseconds kWebhookTimeout{10'000};
// One SMTP submission, greeting to the final reply.
inline constexpr std::chrono::milliseconds kSmtpTimeout{60'000};
// A refused webhook's answer is quoted up to this many characters.
inline constexpr std::size_t kAnswerExcerptChars = 200;
// The toast: session titles and previews are cut to these many characters.
inline constexpr std::size_t kToastTitleChars = 16;
inline constexpr std::size_t kToastPreviewChars = 180;
// Mail subjects longer than this are cut (the line length RFC 5322 recommends).
inline constexpr std::size_t kSubjectChars = 78;
// Creation raises a long-running threshold (seconds) to at least this.
inline constexpr int kMinLongRunningThreshold = 30;
inline constexpr int kDefaultLongRunningThreshold = 600;

}  // namespace tarnlex::notification::limits
