#pragma once
// Who a Kimi login or key belongs to: GET <base>/me on the one HTTP client, through the outbound
// proxy when the Kimi switch is on. The service base is the setting "kimi.apiBaseUrl".
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/record_json.h"
#include "http/client.h"
#include "tool_config/limits.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::tool_config::kimi_code {

inline constexpr std::string_view kApiBaseSetting = "kimi.apiBaseUrl";
inline constexpr std::string_view kDefaultApiBase = "https://api.kimi.com/coding/v1";

struct AccountInfo {
    std::string user_id, nickname, phone, level_name, region;
};
constexpr auto fields_of(const AccountInfo*) {
    using R = AccountInfo;
    return std::tuple{core::field("userId", &R::user_id), core::field("nickname", &R::nickname),
                      core::field("phone", &R::phone), core::field("levelName", &R::level_name),
                      core::field("region", &R::region)};
}
nlohmann::ordered_json to_json(const AccountInfo& info);
// Fields from a /me body; a missing or non-string member is "".
AccountInfo account_info_of(const nlohmann::json& body);

// The coding API base: the setting when not blank, else the built-in one; no trailing "/".
std::string kimi_api_base(database::Database& db);
// The outbound proxy when "network.proxy.kimi-code" is "true", else none.
std::optional<http::Proxy> kimi_proxy(database::Database& db);

// None for a blank token, a transport failure, a status outside 2xx or a body that is not JSON.
Fallible<std::optional<AccountInfo>> fetch_account_info(std::string_view token, std::string_view base_url,
                                                        const std::optional<http::Proxy>& proxy,
                                                        std::chrono::milliseconds timeout = limits::kAccountInfoTimeout);

// "<nickname>（<phone>）", the nickname alone, or "Kimi 账号 <%m-%d %H:%M>".
std::string default_profile_name(database::Database& db, std::string_view snapshot);

// The account of a profile (profile_id) or of the current login: the key of the managed block,
// else the login's token. None when there is no usable credential or no answer.
Fallible<std::optional<AccountInfo>> account_info(database::Database& db, const std::optional<std::string>& profile_id);

}  // namespace tarnlex::tool_config::kimi_code
