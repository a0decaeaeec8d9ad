#pragma once
// The Codex login the Claude proxy spends: the tokens of Codex's auth.json, read again at every
// request (a new login takes effect at once), the access token's expiry, and one refresh at a
// time written back into the same file, every other key kept, atomically and owner-only.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "http/client.h"

namespace tarnlex::proxies::claude {

// Who a Codex login is, as the Codex configuration reads it from auth.json.
struct LoginIdentity {
    std::optional<std::string> account_id;
    std::optional<std::string> email;
    std::optional<std::string> plan;
};

// Where the Codex login lives and how to read who it is: installed at set-up by the Codex
// configuration, which owns both (it sits above this area).
struct CodexLoginFiles {
    std::function<Fallible<std::filesystem::path>()> auth_path;
    std::function<Fallible<void>()> ensure_home;
    std::function<std::optional<LoginIdentity>(std::string_view auth_text)> identity;
};
void install_codex_login(CodexLoginFiles files);
// The identity of the current login; none when auth.json is missing, unreadable or has none.
std::optional<LoginIdentity> current_login_identity();

struct CodexTokens {
    std::string access_token, id_token, refresh_token;
    std::optional<std::string> account_id;
    nlohmann::json document;  // the whole parsed file, for the write-back
};

// The tokens of auth.json. A missing file counts as empty; errors: the read error's text,
// "Codex 未登录（~/.codex/auth.json 为空），无法复用登录", the parse error's text.
Fallible<CodexTokens> load_codex_tokens();

// True for an empty token, or a JWT whose `exp` is less than two minutes after `now`; a token
// that is no readable JWT never expires.
bool is_expiring(std::string_view access_token, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The token endpoint and the client that reaches it.
struct RefreshEndpoint {
    std::string url;  // ".../oauth/token"
    std::optional<http::Proxy> proxy;
    std::shared_ptr<http::ConnectionPool> connections;
};

// Tokens fit to send: the loaded ones, or, when the access token is expiring, those of one
// refresh (serialised process-wide, the file read again under the lock in case another request
// refreshed meanwhile). A failed refresh is logged and the tokens loaded under the lock are used.
Fallible<CodexTokens> obtain_tokens(const RefreshEndpoint& endpoint);

}  // namespace tarnlex::proxies::claude
