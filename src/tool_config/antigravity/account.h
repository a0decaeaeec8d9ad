#pragma once
// The e-mail address of an Antigravity login, asked of Google's user-information endpoint with
// the login's access token (never with an expired one), so profiles get a readable name. The
// service base is the setting "antigravity.userInfoBaseUrl"; the request never fails a command.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "http/client.h"
#include "tool_config/limits.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::tool_config::antigravity {

inline constexpr std::string_view kLogTarget = "tarnlex_lib::services::antigravity_config";
inline constexpr std::string_view kUserInfoBaseSetting = "antigravity.userInfoBaseUrl";
inline constexpr std::string_view kDefaultUserInfoBase = "https://www.googleapis.com";

// The setting when not blank, else the built-in base; no trailing "/".
std::string user_info_base(database::Database& db);
// The outbound proxy when "network.proxy.antigravity" is "true", else none.
std::optional<http::Proxy> antigravity_proxy(database::Database& db);

// The text with "_tarnlex_email" set from the endpoint's "email"; unchanged when it already has
// one, when the token is expired or missing, or when the request fails in any way.
std::string fetch_google_email(std::string_view text, std::string_view base_url, const std::optional<http::Proxy>& proxy,
                               std::chrono::milliseconds timeout = limits::kAccountInfoTimeout);
std::string fetch_google_email(database::Database& db, std::string_view text);

}  // namespace tarnlex::tool_config::antigravity
