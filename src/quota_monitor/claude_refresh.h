#pragma once
// Keeps a Claude OAuth profile's access token usable: when it has less than two minutes left,
// the refresh token is exchanged for a new one under the shared vault's write lock (so instances
// never refresh one account twice) and the result is stored in the profile and the vault. A
// refresh that fails keeps the old credentials; refreshed ones that cannot be stored are not
// handed out, so a rotated refresh token is never lost.
#include <string>
#include <string_view>

#include "api_config/api_profile.h"
#include "api_config/quota_services.h"
#include "quota_monitor/fetch_outcome.h"

namespace tarnlex::quota_monitor {

using api_config::RefreshOutcome;
using api_config::RefreshStatus;

RefreshOutcome refresh_claude_oauth_token(const FetchContext& ctx, const api_config::ApiProfile& profile);

// One line (line breaks become spaces), at most 200 characters followed by "…".
std::string truncate_error(std::string_view text);

// The display texts of the failures: "登录凭据已失效，需要重新登录: …", "刷新暂时失败: …", "刷新失败: …".
std::string refresh_failure_text(const RefreshOutcome& outcome);

}  // namespace tarnlex::quota_monitor
