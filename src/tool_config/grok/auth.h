#pragma once
// Grok's login: auth.json is an object of accounts, and the login is the first account, in byte
// order of the names, holding a non-blank string "key". Readers here; the key itself only
// leaves through login_key, for the requests that need it.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/record_json.h"

namespace tarnlex::tool_config::grok {

struct AccountInfo {
    std::string email;
    std::string expires_at;
    std::string auth_mode;
};
constexpr auto fields_of(const AccountInfo*) {
    using R = AccountInfo;
    return std::tuple{core::field("email", &R::email), core::field("expiresAt", &R::expires_at),
                      core::field("authMode", &R::auth_mode)};
}
nlohmann::ordered_json to_json(const AccountInfo& info);

// The login a text holds; none for a text that is not a JSON object or has no usable account.
std::optional<AccountInfo> parse_auth(std::string_view text);
// The login's "key", unchanged; none as for parse_auth.
std::optional<std::string> login_key(std::string_view text);

// The local login; none when auth.json is missing or holds none ("读取 auth.json 失败: {err}").
Fallible<std::optional<AccountInfo>> read_auth();
// The whole text of the local auth.json when it holds a login.
Fallible<std::string> read_login_credentials();
// Replaces the local auth.json with text, owner-only ("写入 auth.json 失败: {err}").
Fallible<void> write_auth_text(std::string_view text);

}  // namespace tarnlex::tool_config::grok
