/*
 * Parses and checks the addresses a mail channel needs. parse_smtp_url splits the channel's URL
 * into server, login and recipient but does not check that the last two are mail addresses.
 * send_email does that next, with check_email_address for the sender and parse_mailbox for the
 * recipient. The errors of those two are bare reasons, which send_email places into a full
 * sentence.
 */
#include "notification/smtp_address.h"

#include <cctype>
#include <charconv>
#include <fmt/format.h>

#include "core/say.h"
#include "core/text.h"

namespace tarnlex::notification {
namespace {

AppError address_error(std::string text) { return AppError::invalid_input(std::move(text)); }

// RFC 5322 atext: the characters of an unquoted local part besides the dot.
bool is_atext(unsigned char c) {
    // Bytes from 0x80 up are allowed so that UTF-8 names pass; they are not checked to be
    // well-formed.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80) return true;
    return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Accepts "a.b" but not "", ".a", "a." or "a..b". With these ruled out every piece between dots
// has at least one character, which is_domain relies on.
bool is_dot_atom(std::string_view text, bool (*allowed)(unsigned char)) {
    if (text.empty() || text.front() == '.' || text.back() == '.' || text.find("..") != std::string_view::npos) return false;
    for (unsigned char c : text)
        if (c != '.' && !allowed(c)) return false;
    return true;
}

bool is_label_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c >= 0x80;
}

bool is_domain(std::string_view domain) {
    if (domain.size() > 2 && domain.front() == '[' && domain.back() == ']') {
        for (unsigned char c : domain.substr(1, domain.size() - 2))
            if (!(std::isxdigit(c) || c == '.' || c == ':')) return false;
        return true;
    }
    if (!is_dot_atom(domain, is_label_char)) return false;
    // Walks the labels between the dots; front() and back() may be called because is_dot_atom has
    // ruled out empty ones. A single label such as "localhost" passes.
    for (std::size_t at = 0; at <= domain.size();) {
        const std::size_t end = std::min(domain.find('.', at), domain.size());
        const auto label = domain.substr(at, end - at);
        if (label.front() == '-' || label.back() == '-') return false;
        at = end + 1;
    }
    return true;
}

}  // namespace

Result<SmtpTarget> parse_smtp_url(std::string_view address) {
    const std::string text = core::trim(address);
    const auto scheme_end = text.find("://");
    if (scheme_end == std::string::npos)
        return std::unexpected(
            address_error(core::say("smtp.no_scheme", "SMTP 地址缺少协议前缀（smtp:// 或 smtps://）")));
    const std::string scheme = core::ascii_lower(text.substr(0, scheme_end));
    SmtpTarget target;
    if (scheme == "smtps") target.implicit_tls = true;
    else if (scheme == "smtp") target.implicit_tls = false;
    else
        return std::unexpected(
            address_error(core::say("smtp.bad_scheme", "不支持的协议 '{scheme}'，请用 smtp:// 或 smtps://", {scheme})));
    // The views from here on point into the local text, so what goes into target is copied to
    // strings.
    std::string_view rest = std::string_view(text).substr(scheme_end + 3);
    const auto q = rest.find('?');
    std::string_view location = rest.substr(0, q);
    const std::string_view query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
    // The query is cut off first, so the slash in "host:465/?to=x" is at the end by now and does
    // not end up in the port.
    location = core::trim_trailing_slashes(location);
    // The last @ separates user and host, because the user name is normally a mail address with an
    // @ of its own.
    const auto at = location.rfind('@');
    if (at == std::string_view::npos)
        return std::unexpected(address_error(
            core::say("smtp.no_user", "SMTP 地址缺少用户名（应为 smtps://you@example.com@smtp.example.com:465）")));
    const std::string_view user_part = location.substr(0, at);
    std::string_view host_part = location.substr(at + 1);
    // A password written into the address is ignored: it comes from the channel's secret.
    const auto colon = user_part.rfind(':');
    const std::string_view before_colon = colon == std::string_view::npos ? std::string_view() : user_part.substr(0, colon);
    target.username = std::string(!before_colon.empty() ? before_colon : user_part);
    if (core::trim(target.username).empty())
        return std::unexpected(address_error(core::say("smtp.user_empty", "SMTP 用户名为空")));
    const auto port_colon = host_part.rfind(':');
    if (port_colon != std::string_view::npos) {
        const std::string_view port_text = host_part.substr(port_colon + 1);
        // The 16-bit type makes from_chars refuse 70000 as out of range. A colon with nothing
        // after it is an error, not a request for the default port.
        std::uint16_t port = 0;
        const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
        if (ec != std::errc() || end != port_text.data() + port_text.size() || port_text.empty())
            return std::unexpected(
                address_error(core::say("smtp.bad_port", "SMTP 端口 '{port}' 不是合法数字", {port_text})));
        target.port = port;
        host_part = host_part.substr(0, port_colon);
    } else {
        // The usual submission ports: 465 when TLS starts with the connection, 587 when STARTTLS
        // raises it later.
        target.port = target.implicit_tls ? 465 : 587;
    }
    target.host = std::string(host_part);
    if (core::trim(target.host).empty())
        return std::unexpected(address_error(core::say("smtp.host_empty", "SMTP 主机为空")));
    // Without a usable "to" in the query the mail goes to the sender's own address.
    target.recipient = target.username;
    for (std::size_t from = 0; from <= query.size() && !query.empty();) {
        const std::size_t end = std::min(query.find('&', from), query.size());
        const std::string_view part = query.substr(from, end - from);
        from = end + 1;
        const auto eq = part.find('=');
        if (eq == std::string_view::npos) continue;
        if (part.substr(0, eq) != "to") continue;
        const std::string_view value = part.substr(eq + 1);
        if (!core::trim(value).empty()) target.recipient = std::string(value);
        break;
    }
    return target;
}

Result<void> check_email_address(std::string_view address) {
    // The last @ is the divider, so an earlier one falls into the local part and is refused there,
    // as is_atext does not allow it.
    const auto at = address.rfind('@');
    if (at == std::string_view::npos) return std::unexpected(AppError::custom(core::say("smtp.no_at", "缺少 @")));
    if (!is_dot_atom(address.substr(0, at), is_atext))
        return std::unexpected(AppError::custom(core::say("smtp.bad_local_part", "用户部分无效")));
    if (!is_domain(address.substr(at + 1)))
        return std::unexpected(AppError::custom(core::say("smtp.bad_domain", "域名部分无效")));
    return {};
}

Result<Mailbox> parse_mailbox(std::string_view text) {
    const std::string trimmed = core::trim(text);
    Mailbox box;
    // A closing '>' marks the form with a display name; without it the whole text is taken as the
    // address.
    if (trimmed.ends_with('>')) {
        const auto open = trimmed.rfind('<');
        if (open == std::string::npos) return std::unexpected(AppError::custom(core::say("smtp.no_angle", "缺少 <")));
        std::string name = core::trim(std::string_view(trimmed).substr(0, open));
        // One pair of enclosing quotes is removed, so "Ops Team" in quotes becomes the plain name.
        if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
        // The name is later written without quotes in front of <address>, so characters that would
        // disturb that form are refused.
        if (name.find_first_of("<>\"\r\n") != std::string::npos)
            return std::unexpected(AppError::custom(core::say("smtp.bad_display_name", "显示名无效")));
        box.name = name;
        box.address = trimmed.substr(open + 1, trimmed.size() - open - 2);
    } else {
        box.address = trimmed;
    }
    TRY(check_email_address(box.address));
    return box;
}

}  // namespace tarnlex::notification
