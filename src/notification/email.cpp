/*
 * Turns one rendered notification into a MIME mail and hands it to http::send_mail. send_email
 * reads the address and the password first, then checks sender and recipient, and builds the
 * message only once these hold. The subject and the plain part come from the rendered text, the
 * HTML part from the payload itself. Subject and display names go through encode_header_words and
 * both body parts through base64_lines, which keep Chinese text out of the raw message.
 */
#include "notification/email.h"

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>
#include <span>

#include "core/local_time.h"
#include "core/say.h"
#include "core/strict_base64.h"
#include "core/text.h"
#include "core/uuid.h"
#include "http/client.h"
#include "notification/email_html.h"
#include "notification/smtp_address.h"

namespace tarnlex::notification {
namespace {

std::string base64_of(std::string_view text) {
    return core::base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A body part's Base64 in lines of 76 characters, as MIME asks.
std::string base64_lines(std::string_view text) {
    const std::string encoded = base64_of(text);
    std::string out;
    // 76 characters are 19 whole Base64 groups. 102 bytes encode to 136 characters, written as a
    // line of 76 and one of 60; empty text gives no line at all.
    for (std::size_t at = 0; at < encoded.size(); at += 76) out += encoded.substr(at, 76) + "\r\n";
    return out;
}

// Tab, CR and LF count as unprintable too, so encode_header_words encodes a value with a line
// break in it and the break cannot start a new header line.
bool is_ascii_printable(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

// "Name <address>" with the name encoded when it needs to be.
std::string mailbox_header(std::string_view name, std::string_view address) {
    if (name.empty()) return fmt::format("<{}>", address);
    return fmt::format("{} <{}>", encode_header_words(name), address);
}

std::string rfc5322_date() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    // Fixed English names, as the mail date format wants; strftime would follow the process
    // locale.
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Minutes east of UTC. The sign is written apart and the digits come from the absolute value:
    // -12600 seconds are -210 minutes, printed as -0330.
    const long offset = tm.tm_gmtoff / 60;
    return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} {}{:02}{:02}", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                       tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, offset < 0 ? '-' : '+',
                       std::labs(offset) / 60, std::labs(offset) % 60);
}

}  // namespace

std::string mail_subject(std::string_view text) {
    std::string subject = "Tarnlex 通知";
    // The <= gives empty text one pass too; its line is blank, so the default subject stays. A
    // last line without a line break ends at text.size().
    for (std::size_t at = 0; at <= text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string line = core::trim_unicode(text.substr(at, end - at));
        at = end + 1;
        if (!line.empty()) {
            subject = line;
            break;
        }
    }
    // Trimming clears only the ends of the line; a CR inside it becomes a space here.
    subject = core::replace_all(core::replace_all(subject, "\r", " "), "\n", " ");
    // Counted in characters, not bytes: 80 characters become the first 78 and the ellipsis, 79 in
    // all.
    if (core::utf8_length(subject) > limits::kSubjectChars)
        subject = std::string(core::utf8_prefix(subject, limits::kSubjectChars)) + "…";
    return subject;
}

std::string encode_header_words(std::string_view text) {
    if (is_ascii_printable(text)) return std::string(text);
    // Each word holds whole characters and stays within 75 characters: 45 bytes of text.
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        // 45 bytes give 60 Base64 characters, 72 with the markers around them. The end moves back
        // while it points into a character: one ASCII letter and fifteen 3-byte characters are 46
        // bytes, and the first word ends at 43, not 45.
        std::size_t end = std::min(at + 45, text.size());
        while (end < text.size() && end > at && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
        // CR LF and a space fold the header. A reader drops the white space between neighbouring
        // encoded words, so the text joins up without a gap.
        if (!out.empty()) out += "\r\n ";
        out += "=?UTF-8?B?" + base64_of(text.substr(at, end - at)) + "?=";
        at = end;
    }
    return out;
}

Result<std::uint16_t> send_email(const NotificationConfig& channel, const std::string& text, const NotificationPayload& payload,
                                 const SendOptions& options) {
    const SmtpTarget target = TRY(parse_smtp_url(channel.webhook_url));
    if (core::trim(channel.secret).empty())
        return std::unexpected(AppError::invalid_input(core::say("notification.smtp_password_empty", "SMTP 密码为空")));
    const std::string password = TRY(open_secret(channel.secret));
    // The login name is also the From address and the envelope sender, so a bare user name without
    // a domain is refused.
    if (auto ok = check_email_address(target.username); !ok)
        return std::unexpected(AppError::invalid_input(
            core::say("notification.from_invalid", "发件地址无效: {reason}", {ok.error().display()})));
    auto to = parse_mailbox(target.recipient);
    if (!to)
        return std::unexpected(
            AppError::invalid_input(core::say("notification.to_invalid", "收件地址无效: {reason}", {to.error().display()})));

    auto boundary_id = core::new_uuid_v4();
    if (!boundary_id)
        return std::unexpected(AppError::custom(
            core::say("notification.mail_unbuilt", "构造邮件失败: {reason}", {boundary_id.error().display()})));
    // One UUID serves both the boundary and the Message-ID. Base64 has no '-', so no line of a
    // body part can be mistaken for the boundary.
    const std::string boundary = "tarnlex-" + core::replace_all(*boundary_id, "-", "");
    // Built from the payload, so a channel's own template changes the subject and the plain part
    // but not the card.
    const std::string html = build_html(payload, core::local_now_text("%Y-%m-%d %H:%M"));
    std::string message;
    message += "From: " + mailbox_header("Tarnlex", target.username) + "\r\n";
    message += "To: " + mailbox_header(to->name, to->address) + "\r\n";
    message += "Subject: " + encode_header_words(mail_subject(text)) + "\r\n";
    message += "Date: " + rfc5322_date() + "\r\n";
    message += "Message-ID: <" + core::replace_all(*boundary_id, "-", "") + "@tarnlex.localhost>\r\n";
    message += "MIME-Version: 1.0\r\n";
    message += "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"\r\n\r\n";
    // In multipart/alternative the later part is the preferred one, so the plain text must come
    // before the HTML.
    message += "--" + boundary + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    message += base64_lines(text);
    message += "--" + boundary + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    message += base64_lines(html);
    message += "--" + boundary + "--\r\n";

    http::MailRequest mail;
    mail.host = target.host;
    mail.port = target.port;
    mail.implicit_tls = target.implicit_tls;
    mail.helo_name = "localhost";
    mail.username = target.username;
    mail.password = password;
    mail.from = target.username;
    // The envelope takes the bare address; the display name appears only in the To header.
    mail.recipients = {to->address};
    mail.message = std::move(message);
    mail.timeout = options.smtp_timeout;
    mail.ca_file = options.ca_file;
    if (auto sent = http::send_mail(mail); !sent) {
        // A host the TLS session cannot even be set up for is refused before any connection.
        if (sent.error().kind == http::ErrorKind::InvalidUrl)
            return std::unexpected(AppError::custom(
                target.implicit_tls
                    ? core::say("notification.smtp_tls_unset", "SMTP 连接配置失败: {reason}", {sent.error().cause()})
                    : core::say("notification.smtp_starttls_unset", "SMTP STARTTLS 配置失败: {reason}",
                                {sent.error().cause()})));
        return std::unexpected(
            AppError::custom(core::say("notification.mail_failed", "邮件发送失败: {reason}", {sent.error().cause()})));
    }
    // SMTP's code for a completed request, set here rather than read from the server, so that a
    // mail reports a number as a webhook does.
    return 250;
}

}  // namespace tarnlex::notification
