#pragma once
// The usage of the current Grok login: its key from auth.json, the service base from the setting
// "grok.cliBaseUrl", the outbound proxy when Grok's switch is on.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "quotas/grok_quota.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::tool_config::grok {

inline constexpr std::string_view kCliBaseSetting = "grok.cliBaseUrl";
inline constexpr std::string_view kDefaultCliBase = "https://api.x.ai/v1";

// The setting when not blank (no trailing "/"), else the built-in base.
std::string cli_base(database::Database& db);
// None, with no request sent, when there is no readable login with a key.
Fallible<std::optional<quotas::GrokQuota>> fetch_quota(database::Database& db);

}  // namespace tarnlex::tool_config::grok
