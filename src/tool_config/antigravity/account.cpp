/*
 * Adds an e-mail address to a credential text by asking the user-information endpoint. The
 * database overload looks up the base URL and proxy and calls the other one, which rules out
 * needless requests from the text itself, sends at most one and stores the answer. Failures are
 * not reported: the caller gets its own text back.
 */
#include "tool_config/antigravity/account.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_utils.h"
#include "core/log.h"
#include "core/text.h"
#include "database/settings.h"
#include "proxies/network_proxy.h"
#include "tool_config/antigravity/credentials.h"
#include "tool_config/profiles.h"

namespace tarnlex::tool_config::antigravity {

std::string user_info_base(database::Database& db) {
    auto value = database::get_setting(db, db.main(), kUserInfoBaseSetting);
    // There are two layers to check: the read can fail, and the setting can be absent. Both lead
    // to the default, as does a value with nothing left after trimming, such as " / ".
    if (value && *value) {
        std::string base(core::trim_trailing_slashes(core::trim(**value)));
        if (!base.empty()) return base;
    }
    return std::string(kDefaultUserInfoBase);
}

std::optional<http::Proxy> antigravity_proxy(database::Database& db) {
    return proxies::outbound_proxy(db, kAntigravity);
}

std::string fetch_google_email(std::string_view text, std::string_view base_url, const std::optional<http::Proxy>& proxy,
                               std::chrono::milliseconds timeout) {
    // Comes first so that a text already carrying an address costs no request and keeps it.
    if (stored_email(text)) return std::string(text);
    // An expired token would only earn a 401 and a wasted round trip.
    if (token_expired(text)) return std::string(text);
    const auto token = access_token(text);
    if (!token) return std::string(text);
    http::Request request;
    request.url = std::string(base_url) + "/oauth2/v3/userinfo";
    request.headers = {{"Authorization", "Bearer " + *token}};
    request.timeout = timeout;
    request.proxy = proxy;
    // A bearer token never travels in the clear, except to a loopback stand-in.
    request.require_https = true;
    auto response = http::send(request);
    if (!response) return std::string(text);
    if (response->status < 200 || response->status > 299) {
        core::log::warn(kLogTarget, "[antigravity] userinfo 返回 {}，档案将退回手动命名", response->status);
        return std::string(text);
    }
    const auto body = core::parse_json(response->body);
    if (!body.is_object()) return std::string(text);
    const auto email = body.find("email");
    // The type is checked before the read because get<std::string>() throws on any other type.
    if (email == body.end() || !email->is_string()) return std::string(text);
    const auto trimmed = core::trim(email->get<std::string>());
    if (trimmed.empty()) return std::string(text);
    return with_stored_email(text, trimmed);
}

std::string fetch_google_email(database::Database& db, std::string_view text) {
    return fetch_google_email(text, user_info_base(db), antigravity_proxy(db));
}

}  // namespace tarnlex::tool_config::antigravity
