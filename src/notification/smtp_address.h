#pragma once
// The SMTP address an e-mail channel keeps in `webhook_url`
// ("smtps://user@example.com@smtp.example.com:465?to=other@example.com"), and the mailbox checks
// of its sender and recipient.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnlex::notification {

struct SmtpTarget {
    std::string host;
    std::string username;   // the login, also the sender address
    std::string recipient;  // `to` of the query, else the username
    std::uint16_t port = 0;
    bool implicit_tls = true;  // smtps
};

// InvalidInput errors with the texts users see.
Result<SmtpTarget> parse_smtp_url(std::string_view address);

// An e-mail address: a local part and a domain split at the last @, both well formed. The
// error says what is wrong with it.
Result<void> check_email_address(std::string_view address);

struct Mailbox {
    std::string name;     // display name, may be empty
    std::string address;
};
// One mailbox: a bare address, or a display name with the address in angle brackets.
Result<Mailbox> parse_mailbox(std::string_view text);

}  // namespace tarnlex::notification
