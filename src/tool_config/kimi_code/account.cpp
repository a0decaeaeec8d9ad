/*
 * Finds out whose credential is in use by sending it to the service's /me endpoint and reading a
 * few text fields from the answer. account_info picks a token together with its base, from a
 * stored profile or the current configuration, and fetch_account_info makes the request.
 * default_profile_name uses the same request to name a saved login. Most failures become an empty
 * result, so callers must treat "no account" as normal.
 */
#include "tool_config/kimi_code/account.h"

#include <fmt/format.h>

#include "api_config/profile_store.h"
#include "core/json_utils.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "core/text.h"
#include "database/settings.h"
#include "proxies/network_proxy.h"
#include "secrets/local_crypto.h"
#include "tool_config/kimi_code/config_file.h"
#include "tool_config/kimi_code/config_text.h"
#include "tool_config/kimi_code/credentials.h"
#include "tool_config/profiles.h"

namespace tarnlex::tool_config::kimi_code {
namespace {

// The contains check is needed because at() throws on a missing path. With "/phone/number", a body
// whose phone is a plain string or null gives "", and so does a number stored as 138 rather than
// "138".
std::string string_at(const nlohmann::json& body, const nlohmann::json::json_pointer& at) {
    if (!body.contains(at)) return {};
    const auto& v = body.at(at);
    return v.is_string() ? v.get<std::string>() : std::string();
}

}  // namespace

nlohmann::ordered_json to_json(const AccountInfo& info) { return core::record_json(info); }
core::RecordType record_type(const AccountInfo*) { return core::record_type_of<AccountInfo>("KimiAccountInfo"); }

AccountInfo account_info_of(const nlohmann::json& body) {
    using ptr = nlohmann::json::json_pointer;
    // JSON that is not an object gives an AccountInfo with blank fields, which callers see as an
    // answer, not as none.
    if (!body.is_object()) return {};
    // The values fill AccountInfo by position and all are strings, so reordering its members would
    // mix them up without a compile error.
    return {string_at(body, ptr("/user_id")), string_at(body, ptr("/nickname")), string_at(body, ptr("/phone/number")),
            string_at(body, ptr("/user_level_name")), string_at(body, ptr("/region"))};
}

std::string kimi_api_base(database::Database& db) {
    auto value = database::get_setting(db, db.main(), kApiBaseSetting);
    if (value && *value) {
        std::string base(core::trim_trailing_slashes(core::trim(**value)));
        // Tested after trimming, so a setting of only spaces also gets the built-in base.
        if (!base.empty()) return base;
    }
    return std::string(kDefaultApiBase);
}

std::optional<http::Proxy> kimi_proxy(database::Database& db) { return proxies::outbound_proxy(db, kKimiCode); }

Fallible<std::optional<AccountInfo>> fetch_account_info(std::string_view token, std::string_view base_url,
                                                        const std::optional<http::Proxy>& proxy,
                                                        std::chrono::milliseconds timeout) {
    const auto bearer = core::trim(token);
    // A blank token ends here, before any request is built.
    if (bearer.empty()) return std::optional<AccountInfo>();
    http::Request request;
    request.url = std::string(core::trim_trailing_slashes(core::trim(base_url))) + "/me";
    request.headers = {{"Authorization", "Bearer " + bearer}};
    request.timeout = timeout;
    request.proxy = proxy;
    // A bearer token never travels in the clear, except to a loopback stand-in.
    request.require_https = true;
    auto response = http::send(request);
    if (!response) {
        // The one failure passed on as an error: an invalid URL while a proxy is set, so the user
        // can correct the proxy. Without a proxy the same kind gives none, like the other
        // transport failures.
        if (response.error().kind == http::ErrorKind::InvalidUrl && proxy)
            return std::unexpected(core::say("tool_config.bad_proxy", "代理配置无效: {reason}", {response.error().message}));
        return std::optional<AccountInfo>();
    }
    if (response->status < 200 || response->status > 299) return std::optional<AccountInfo>();
    auto body = core::parse_json(response->body);
    if (body.is_discarded()) return std::optional<AccountInfo>();
    return std::optional<AccountInfo>(account_info_of(body));
}

// Sends a request, so it can take as long as the account timeout. Each failure ends in the
// time-stamped fallback, so a name always comes back. Nickname "Ann" with phone "123" gives
// "Ann（123）"; a phone without a nickname is not used.
std::string default_profile_name(database::Database& db, std::string_view snapshot) {
    const auto fallback = "Kimi 账号 " + short_local_time();
    const auto token = credentials_from_json(snapshot);
    if (!token) return fallback;
    auto info = fetch_account_info(*token, kimi_api_base(db), kimi_proxy(db));
    if (!info || !*info) return fallback;
    const auto nickname = core::trim((*info)->nickname);
    if (nickname.empty()) return fallback;
    const auto phone = core::trim((*info)->phone);
    return phone.empty() ? nickname : fmt::format("{}（{}）", nickname, phone);
}

Fallible<std::optional<AccountInfo>> account_info(database::Database& db, const std::optional<std::string>& profile_id) {
    // The base starts as the setting; only a key that carries its own base replaces it below.
    std::string token, base = kimi_api_base(db);
    if (!profile_id) {
        // An unreadable config counts as empty here, so the lookup moves on to the login's token.
        const auto text = read_config_text().value_or(std::string());
        const auto block = managed_block_body(text);
        const auto key = block ? toml_text_value(*block, "api_key") : std::string();
        // The managed block's key wins over a login. A non-empty key also proves that block holds
        // a value, which makes the dereference below valid.
        if (!key.empty()) {
            token = key;
            if (auto block_base = core::trim(toml_text_value(*block, "base_url")); !block_base.empty()) base = block_base;
        } else if (auto current = credentials_access_token()) {
            token = *current;
        } else {
            return std::optional<AccountInfo>();
        }
    } else {
        // A database failure is returned as an error, while an unknown id is simply none.
        const auto found = TRY_MSG(api_config::get_profile(db, *profile_id));
        if (!found) return std::optional<AccountInfo>();
        const auto& profile = *found;
        // An OAuth profile keeps the base from the setting. A missing payload, a failed decryption
        // and a snapshot without a token all give none.
        if (profile.auth_type == api_config::kAuthOAuth) {
            if (!profile.oauth_payload) return std::optional<AccountInfo>();
            auto plain = secrets::decrypt_value(*profile.oauth_payload);
            if (!plain) return std::optional<AccountInfo>();
            auto from_snapshot = credentials_from_json(*plain);
            if (!from_snapshot) return std::optional<AccountInfo>();
            token = *from_snapshot;
        } else {
            if (core::trim(profile.api_key).empty()) return std::optional<AccountInfo>();
            token = profile.api_key;
            // Key and base belong together, so the key goes to its own service; a blank base
            // leaves the setting in place.
            if (auto profile_base = core::trim(profile.base_url); !profile_base.empty()) base = profile_base;
        }
    }
    return fetch_account_info(token, base, kimi_proxy(db));
}

}  // namespace tarnlex::tool_config::kimi_code
