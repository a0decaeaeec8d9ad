/*
 * Checks a profile's access token and, when it is due, posts the refresh token to the token
 * endpoints in turn until one settles the matter. refresh_claude_oauth_token runs the sequence:
 * validity check, lock, second check, request, merge into the existing credential JSON, then
 * store_refreshed. Each exit is a RefreshOutcome whose status tells the caller how to go on.
 * Credentials are handed out only with the status Fresh.
 */
#include "quota_monitor/claude_refresh.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sstream>

#include "api_config/api_profile_fields.h"
#include "api_config/oauth_envelope.h"
#include "api_config/profile_store.h"
#include "api_config/vault_link.h"
#include "core/json_utils.h"
#include "core/record_copy.h"
#include "core/record_json.h"
#include "core/say.h"
#include "core/text.h"
#include "http/client.h"
#include "quota_monitor/limits.h"
#include "secrets/local_crypto.h"
#include "secrets/oauth_vault.h"

namespace tarnlex::quota_monitor {
namespace {

using json = nlohmann::json;

// For outcomes without credentials; those that carry some are built in place with the status
// Fresh.
RefreshOutcome refresh_outcome(RefreshStatus status, std::string detail) { return {status, std::nullopt, std::move(detail)}; }

// Only access_token is required. An optional member that is absent leaves the matching value in
// the stored credentials as it was.
struct TokenResponse {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::uint64_t> expires_in;
    std::optional<std::string> scope;
};

// The error side is a short reason, which the caller places in the text of a Failed outcome. For
// the optional members null counts as absent, while a wrong type rejects the whole response.
Fallible<TokenResponse> token_response_of(std::string_view body) {
    auto doc = core::parse_json(body);
    if (doc.is_discarded()) return std::unexpected(core::say("quota_monitor.token_not_json", "不是合法 JSON"));
    if (!doc.is_object()) return std::unexpected(core::say("quota_monitor.token_not_object", "不是 JSON 对象"));
    auto* access = member_at(doc, {"access_token"});
    if (!access || !access->is_string()) return std::unexpected(core::say("quota_monitor.token_no_access", "缺少 access_token"));
    TokenResponse out{access->get<std::string>(), std::nullopt, std::nullopt, std::nullopt};
    if (auto* v = member_at(doc, {"refresh_token"}); v && !v->is_null()) {
        if (!v->is_string()) return std::unexpected(core::say("quota_monitor.token_refresh_not_text", "refresh_token 不是字符串"));
        out.refresh_token = v->get<std::string>();
    }
    if (auto* v = member_at(doc, {"expires_in"}); v && !v->is_null()) {
        // 3600 passes. -1, 3600.5 and the string "3600" do not, because the parser stores each of
        // them as a different type.
        if (!v->is_number_unsigned()) return std::unexpected(core::say("quota_monitor.token_expiry_bad", "expires_in 不是非负整数"));
        out.expires_in = v->get<std::uint64_t>();
    }
    if (auto* v = member_at(doc, {"scope"}); v && !v->is_null()) {
        if (!v->is_string()) return std::unexpected(core::say("quota_monitor.token_scope_not_text", "scope 不是字符串"));
        out.scope = v->get<std::string>();
    }
    return out;
}

// The token endpoint's refresh request; its keys in the ascending order it has always been sent in.
struct RefreshRequest {
    std::string client_id;
    std::string grant_type;
    std::string refresh_token;
};
constexpr auto fields_of(const RefreshRequest*) {
    using R = RefreshRequest;
    return std::tuple{core::field("client_id", &R::client_id), core::field("grant_type", &R::grant_type),
                      core::field("refresh_token", &R::refresh_token)};
}

// Splits on runs of whitespace, so two spaces between words add no empty entry. Blank text gives
// an empty list, and the caller then keeps the old scopes.
std::vector<std::string> scope_words(const std::string& scope) {
    std::vector<std::string> out;
    std::istringstream in(scope);
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

// Stores the new credentials in the vault (its failure only logged: the profile, fresher than
// the vault's copy, still wins every later read) and in the profile row.
RefreshOutcome store_refreshed(const FetchContext& ctx, const api_config::ApiProfile& profile,
                               const std::optional<std::string>& email, const std::string& credentials) {
    const auto envelope = api_config::serialize_oauth_envelope({1, credentials, email});
    // Sealed before anything is written, so a failure here leaves both the vault and the profile
    // row untouched.
    auto sealed = secrets::encrypt_value(envelope);
    if (!sealed) return refresh_outcome(RefreshStatus::NotStoredBack, sealed.error().display());
    // Comes before the row update, so the vault has been given the rotated token even if that
    // update fails.
    api_config::store_credentials_in_vault(profile.tool_id, email, credentials, true);
    const auto edit = core::copy_record<api_config::ProfileEdit>(profile);
    auto updated = api_config::update_profile_full(*ctx.db, edit, api_config::kAuthOAuth,
                                                   api_config::PayloadChange(std::optional<std::string>(*sealed)));
    // Two different failures: the update itself went wrong, or it ran but found no profile with
    // this id. In both cases the new credentials are withheld.
    if (!updated) return refresh_outcome(RefreshStatus::NotStoredBack, updated.error().display());
    if (!*updated)
        return refresh_outcome(RefreshStatus::NotStoredBack, core::say("quota_monitor.profile_gone", "API 档案 '{id}' 不存在，凭据回写失败", {profile.id}));
    return {RefreshStatus::Fresh, credentials, {}};
}

}  // namespace

std::string truncate_error(std::string_view text) {
    // Each line break is replaced one for one, so "\r\n" becomes two spaces. The length is then
    // counted in characters, not bytes, which keeps Chinese text from being cut inside a
    // character.
    std::string one_line = core::replace_all(core::replace_all(text, "\n", " "), "\r", " ");
    if (core::utf8_length(one_line) <= limits::kBodyQuoteChars) return one_line;
    return std::string(core::utf8_prefix(one_line, limits::kBodyQuoteChars)) + "…";
}

std::string refresh_failure_text(const RefreshOutcome& outcome) {
    switch (outcome.status) {
        case RefreshStatus::Rejected: return core::say("quota_monitor.login_expired", "登录凭据已失效，需要重新登录: {reason}", {outcome.detail});
        case RefreshStatus::Transient: return core::say("quota_monitor.refresh_transient", "刷新暂时失败: {reason}", {outcome.detail});
        // Failed ends up here. Fresh and NotStoredBack are dealt with by fetch_claude_code_meters
        // before it asks for a failure text.
        default: return core::say("quota_monitor.refresh_failed", "刷新失败: {reason}", {outcome.detail});
    }
}

// Fresh covers three cases: the profile has no OAuth credentials, the token is still valid, or a
// new one was fetched and stored. Only the first comes without credentials.
RefreshOutcome refresh_claude_oauth_token(const FetchContext& ctx, const api_config::ApiProfile& profile) {
    auto& clock = *ctx.clock;
    auto first = api_config::profile_oauth_credentials(profile);
    if (!first) return {RefreshStatus::Fresh, std::nullopt, {}};
    // Checked before the lock is taken, so the usual case of a valid token does not wait for other
    // instances.
    if (api_config::token_still_valid(first->credentials, unix_millis(clock.now())))
        return {RefreshStatus::Fresh, first->credentials, {}};

    // Held until this function returns, whatever the outcome; without it the refresh still runs.
    std::optional<secrets::VaultWriteLock> lock;
    if (auto taken = secrets::acquire_write_lock(); taken && *taken) lock = std::move(**taken);
    // Another instance may have refreshed while this one waited for the lock, so the login is
    // looked up and tested again. Sending the older refresh token would repeat an exchange already
    // made. If the second lookup finds nothing, the first result is used.
    auto login = api_config::profile_oauth_credentials(profile).value_or(*first);
    if (api_config::token_still_valid(login.credentials, unix_millis(clock.now())))
        return {RefreshStatus::Fresh, login.credentials, {}};

    json doc;
    try {
        doc = core::parse_json_or_throw(login.credentials);
    } catch (const std::exception& e) {
        return refresh_outcome(RefreshStatus::Failed, core::say("quota_monitor.login_not_json", "凭据不是合法 JSON: {reason}", {e.what()}));
    }
    auto* refresh = member_at(doc, {"claudeAiOauth", "refreshToken"});
    // A token that is missing, not a string or blank ends in the same failure, before a request is
    // sent.
    const auto refresh_token = refresh && refresh->is_string() ? core::trim(refresh->get<std::string>()) : std::string();
    if (refresh_token.empty()) return refresh_outcome(RefreshStatus::Failed, core::say("quota_monitor.login_no_refresh", "凭据里没有 refreshToken"));

    http::Request request;
    request.method = "POST";
    request.timeout = ctx.timeouts.token;
    // The body carries the refresh token, so the request demands https.
    request.require_https = true;
    request.proxy = ctx.proxy;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = core::dump_json(core::record_json(RefreshRequest{ctx.endpoints.claude_client_id, "refresh_token", refresh_token}));

    // Each pass below replaces this, leaves the loop or returns, so when no endpoint delivers a
    // token the caller sees the failure of the last one tried.
    RefreshOutcome last = refresh_outcome(RefreshStatus::Failed, core::say("quota_monitor.no_refresh_endpoint", "没有可用的刷新端点"));
    std::optional<TokenResponse> token;
    // The second endpoint is tried only when the first gave no usable token and did not reject the
    // refresh token outright.
    for (const auto* base : {&ctx.endpoints.claude_console_token, &ctx.endpoints.claude_platform_token}) {
        request.url = *base + "/v1/oauth/token";
        auto response = http::send(request);
        if (!response) {
            last = refresh_outcome(RefreshStatus::Transient,
                                   core::say("quota_monitor.request_failed", "请求 {url} 失败: {reason}", {http::redact_url(request.url), response.error().cause()}));
            continue;
        }
        if (response->status >= 200 && response->status <= 299) {
            auto parsed = token_response_of(response->body);
            // A 2xx answer whose body cannot be used counts as a failure of this endpoint, and the
            // loop moves on.
            if (!parsed) {
                last = refresh_outcome(RefreshStatus::Failed, core::say("quota_monitor.token_unparsed", "解析 token 响应失败: {reason}", {parsed.error()}));
                continue;
            }
            token = std::move(*parsed);
            break;
        }
        // invalid_grant is the OAuth error for a refresh token that is invalid, expired or
        // revoked. Another endpoint would not change that, so the loop is left at once and the
        // user has to log in again. Other statuses count as transient.
        if (response->status == 400 && response->body.find("invalid_grant") != std::string::npos)
            return refresh_outcome(RefreshStatus::Rejected, truncate_error(response->body));
        last = refresh_outcome(RefreshStatus::Transient, core::say("quota_monitor.endpoint_status", "{url} 返回 {status}: {reason}", {http::redact_url(request.url), std::to_string(response->status), truncate_error(response->body)}));
    }
    if (!token) return last;

    auto* oauth = member_at(doc, {"claudeAiOauth"});
    if (!oauth || !oauth->is_object()) return refresh_outcome(RefreshStatus::Failed, core::say("quota_monitor.login_no_oauth", "凭据缺少 claudeAiOauth 对象"));
    // The parsed document is edited in place, so members not named here, such as subscriptionType,
    // survive the refresh.
    auto& o = doc["claudeAiOauth"];
    o["accessToken"] = token->access_token;
    // A blank token must not replace the old one, or the next refresh would have nothing to send.
    if (token->refresh_token && !core::trim(*token->refresh_token).empty()) o["refreshToken"] = *token->refresh_token;
    // expires_in is in seconds and expiresAt in milliseconds: 3600 received at 1,000,000 gives
    // 4,600,000. The clock is read after the response, not when the request was sent.
    if (token->expires_in)
        o["expiresAt"] = unix_millis(clock.now()) + static_cast<std::int64_t>(*token->expires_in) * 1000;
    // The response has one string of words, while the credentials hold a list.
    if (token->scope)
        if (auto words = scope_words(*token->scope); !words.empty()) o["scopes"] = words;
    std::string text;
    // Serialising can throw, for example when a string is not valid UTF-8, which nlohmann's dump
    // refuses by default.
    try {
        text = core::dump_json(doc);
    } catch (const std::exception& e) {
        return refresh_outcome(RefreshStatus::Failed, core::say("quota_monitor.login_unserialised", "序列化新凭据失败: {reason}", {e.what()}));
    }
    return store_refreshed(ctx, profile, first->email, text);
}

}  // namespace tarnlex::quota_monitor
