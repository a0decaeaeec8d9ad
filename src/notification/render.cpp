/*
 * Makes the texts of an event from fixed tables and the payload. render_message fills a template
 * for a channel, taking the channel's own or the one from kEvents. toast_text uses no template: it
 * composes title and body directly from trimmed and shortened fields. Both get the event's label
 * from event_label, and both accept unknown events.
 */
#include "notification/render.h"

#include "core/text.h"
#include "notification/limits.h"

namespace tarnlex::notification {
namespace {

constexpr std::string_view kSeparator = " · ";

// label stands in for {event} and heads the toast; template_text is used only when the channel has
// no template of its own.
struct EventText {
    std::string_view id;
    std::string_view label;
    std::string_view template_text;
};

// The quota events reuse the session fields: session_title names the account and elapsed holds the
// share used or the time left.
constexpr EventText kEvents[] = {
    {"answer_done", "回答完成", "回答完成 · [{provider}]\n会话：{session_title}\n项目：{project_path}\n用时：{elapsed}\n\n{message_preview}"},
    {"session_error", "错误退出", "错误退出 · [{provider}]\n会话：{session_title}\n项目：{project_path}\n\n{message_preview}"},
    {"long_running", "长时间运行", "长时间运行 · [{provider}]\n会话：{session_title}\n项目：{project_path}\n已运行：{elapsed}"},
    {"idle_waiting_input", "等待输入", "等待输入 · [{provider}]\n会话：{session_title}\n项目：{project_path}"},
    {"quota_recovered", "额度已恢复", "额度已恢复 · {session_title}\n{project_path} · 已用 {elapsed}"},
    {"quota_low", "额度即将用完", "额度即将用完 · {session_title}\n{project_path} · 已用 {elapsed}"},
    {"quota_credential", "凭据即将过期", "凭据即将过期 · {session_title}\n剩余 {elapsed} · 用该账号跑一次会话即可自动续期"},
    {"test", "测试", "测试通知\n\n{message_preview}"},
};
constexpr std::string_view kFallbackTemplate = "{event} · [{provider}]\n会话：{session_title}\n\n{message_preview}";

// The pointer leads into the static table and stays valid; null means an unknown id, for which the
// callers have a fallback.
const EventText* find_event(std::string_view id) {
    for (const auto& e : kEvents)
        if (e.id == id) return &e;
    return nullptr;
}

// The session events, whose toast leads with the session and its time.
bool is_session_event(std::string_view event) {
    return event == "answer_done" || event == "session_error" || event == "long_running" || event == "idle_waiting_input";
}

}  // namespace

std::string event_label(std::string_view event) {
    const auto* e = find_event(event);
    return std::string(e ? e->label : event);
}

std::string default_template(std::string_view event) {
    const auto* e = find_event(event);
    return std::string(e ? e->template_text : kFallbackTemplate);
}

// The ellipsis comes on top of n: with n = 16, a title of 17 characters becomes 16 and "…".
std::string truncate_chars(std::string_view text, std::size_t n) {
    if (core::utf8_length(text) <= n) return std::string(text);
    return std::string(core::utf8_prefix(text, n)) + "…";
}

std::string render_message(const NotificationConfig& channel, const NotificationPayload& p) {
    // Only a template of length zero counts as unset; one made of spaces is used as it is.
    std::string text = channel.template_text.empty() ? default_template(p.event) : channel.template_text;
    // The trim only decides whether there is a preview; the text inserted is the untrimmed one.
    if (!core::trim_unicode(p.message_preview).empty()) {
        text = core::replace_all(text, "{message_preview}", p.message_preview);
    } else {
        // The longest form must go first. Were the bare placeholder removed before it, the line
        // breaks in front would stay behind as blank lines in the middle of a template.
        text = core::replace_all(text, "\n\n{message_preview}", "");
        text = core::replace_all(text, "\n{message_preview}", "");
        text = core::replace_all(text, "{message_preview}", "");
    }
    // One pass per placeholder in this order: a value holding a later placeholder has it
    // replaced in turn, one holding an earlier placeholder keeps it.
    text = core::replace_all(text, "{session_title}", p.session_title);
    text = core::replace_all(text, "{project_path}", p.project_path);
    text = core::replace_all(text, "{elapsed}", p.elapsed);
    text = core::replace_all(text, "{event}", event_label(p.event));
    text = core::replace_all(text, "{provider}", p.provider);
    // Trailing white space goes, leading white space stays.
    const std::string trimmed = core::trim_unicode(text);
    if (trimmed.empty()) return trimmed;
    // Finding the trimmed text gives the length of the leading white space: for "  hi \n" it is
    // found at 2, and 2 + 2 keeps "  hi". The early return above covers a message of white space
    // only.
    return text.substr(0, text.find(trimmed) + trimmed.size());
}

ToastText toast_text(const NotificationPayload& p) {
    const std::string short_title = truncate_chars(core::trim_unicode(p.session_title), limits::kToastTitleChars);
    const std::string preview_trimmed = core::trim_unicode(p.message_preview);
    const std::string project = core::trim_unicode(p.project_path);
    ToastText out;
    if (!preview_trimmed.empty()) {
        const std::string preview = truncate_chars(preview_trimmed, limits::kToastPreviewChars);
        // A session event puts a line such as "Fix login · 3m" above the preview; other events
        // show the preview alone.
        if (is_session_event(p.event)) {
            const std::string elapsed = core::trim_unicode(p.elapsed);
            // An elapsed of "-" counts as no time, so the separator is left out with it.
            const std::string head =
                elapsed.empty() || elapsed == "-" ? short_title : short_title + std::string(kSeparator) + elapsed;
            // With neither title nor time the head is blank, and the preview then starts on the
            // first line.
            out.body = core::trim_unicode(head).empty() ? preview : head + "\n" + preview;
        } else {
            out.body = preview;
        }
    } else {
        // Without a preview the title and the project form the body, for session and other events
        // alike.
        out.body = short_title + std::string(kSeparator) + project;
    }
    const std::string provider = core::trim_unicode(p.provider);
    out.title = provider.empty() ? event_label(p.event) : event_label(p.event) + std::string(kSeparator) + provider;
    return out;
}

}  // namespace tarnlex::notification
