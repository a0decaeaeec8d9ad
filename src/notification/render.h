#pragma once
// The texts of one event: its label, the channel's message, and the desktop toast's title and body.
#include <cstddef>
#include <string>
#include <string_view>

#include "notification/channels.h"
#include "notification/payload.h"

namespace tarnlex::notification {

// The label of an event id ("answer_done" → "回答完成"); an unknown id is its own label.
std::string event_label(std::string_view event);
// The built-in template of an event id.
std::string default_template(std::string_view event);

// The text unchanged when it has at most n characters, else its first n characters and "…".
std::string truncate_chars(std::string_view text, std::size_t n);

// The channel's message: its own template when set, else the event's; an empty preview leaves
// no blank tail; placeholders replaced in a fixed order; trailing white space removed.
std::string render_message(const NotificationConfig& channel, const NotificationPayload& payload);

struct ToastText {
    std::string title;
    std::string body;
};
ToastText toast_text(const NotificationPayload& payload);

}  // namespace tarnlex::notification
