/*
 * Fetches the model identifiers a key or a Claude login may use. Key requests are routed by tool:
 * Gemini-style lists have their own parser, while the others read the `id` values of a `data`
 * array and may try a second header or a derived address when the first attempt fails. The login
 * path first settles which credential text to use, from disk or from a stored profile that may
 * need a refresh, then sends its access token to the Anthropic endpoint. Inner helpers keep the
 * HTTP status with a failure so that the retry logic can see a refusal; the public functions
 * return just the message.
 */
#include "api_config/model_lists.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api_config/claude_oauth.h"
#include "api_config/profile_store.h"
#include "core/agent_tools.h"
#include "core/error.h"
#include "core/json_utils.h"
#include "core/say.h"
#include "core/text.h"
#include "database/database.h"
#include "http/client.h"
#include "http/probe_text.h"

namespace tarnlex::api_config {
namespace {

enum class KeyMode { Anthropic, Bearer };

// Keeps the status beside the text because anthropic_compatible_models chooses its next step by
// it; the 0 of a transport or parse failure can never look like a refused key.
struct ListFailure {
    std::string message;
    long status = 0;  // the HTTP status of a refusal, 0 for other failures
};
using ListOutcome = std::expected<ModelIds, ListFailure>;

// The `id` strings of `data` (elements without one skipped); none without a `data` array.
std::optional<ModelIds> ids_of_data(const nlohmann::json& doc) {
    auto data = doc.is_object() ? doc.find("data") : doc.end();
    if (!doc.is_object() || data == doc.end() || !data->is_array()) return std::nullopt;
    // An empty `data` array gives an empty list, not none. The key requests pass that on as
    // success, while fetch_claude_oauth_models treats it as an error.
    ModelIds out;
    for (const auto& item : *data) {
        auto id = item.is_object() ? item.find("id") : item.end();
        if (item.is_object() && id != item.end() && id->is_string()) out.push_back(id->get<std::string>());
    }
    return out;
}

// Any status outside 200 to 299 becomes a failure, so callers can parse the body of a returned
// response without looking at the status again.
std::expected<http::Response, ListFailure> get(const std::string& url, std::vector<std::pair<std::string, std::string>> headers,
                                               std::chrono::milliseconds timeout) {
    http::Request req;
    req.url = url;
    req.headers = std::move(headers);
    req.timeout = timeout;
    auto res = http::send(req);
    if (!res) return std::unexpected(ListFailure{core::say("api_config.list_request_failed", "请求 {url} 失败: {reason}", {http::redact_url(url), res.error().cause()})});
    if (res->status < 200 || res->status > 299)
        return std::unexpected(ListFailure{
            core::say("api_config.list_http_status", "{url} 返回 HTTP {status}: {body}",
                      {http::redact_url(url), std::to_string(res->status), http::body_excerpt(res->body, limits::kBodyExcerptChars)}),
            res->status});
    return *res;
}

ListOutcome list_request(const std::string& url, const std::string& key, KeyMode mode, std::chrono::milliseconds timeout) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (mode == KeyMode::Anthropic) headers = {{"x-api-key", key}, {"anthropic-version", "2023-06-01"}};
    else headers = {{"Authorization", "Bearer " + key}};
    // A failure of get passes through with its status intact, which refused() needs later.
    auto res = TRY(get(url, std::move(headers), timeout));
    nlohmann::json doc;
    try {
        doc = core::parse_json_or_throw(res.body);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(ListFailure{core::say("api_config.list_bad_json", "解析 {url} JSON 失败: {reason}", {http::redact_url(url), e.what()})});
    }
    auto ids = ids_of_data(doc);
    // A 2xx answer of the wrong shape has status 0, so it does not set off the Bearer retry.
    if (!ids) return std::unexpected(ListFailure{core::say("api_config.list_no_data", "{url} 响应缺少 data 数组", {http::redact_url(url)})});
    return *ids;
}

bool refused(const ListFailure& f) { return f.status == 401 || f.status == 403; }

// Drops the status, so it belongs after the last refused() check.
Result<ModelIds> as_listed(ListOutcome outcome) {
    if (!outcome) return std::unexpected(AppError::custom(std::move(outcome.error().message)));
    return *std::move(outcome);
}

// Makes up to three requests, each with the full timeout: x-api-key on the given base, Bearer on
// the same address after a refusal, then Bearer on the derived base.
Result<ModelIds> anthropic_compatible_models(const std::string& base_url, const std::string& key,
                                             std::chrono::milliseconds timeout) {
    if (core::trim_unicode(base_url).empty()) return std::unexpected(AppError::custom("base_url is required"));
    const std::string base = http::normalize_base(base_url);
    const auto derived = derived_openai_base(base);
    // A base without "anthropic" in it and with no derived form is treated as plain OpenAI style.
    // The `derived` test matters for "/coding" bases, since the other derived forms contain
    // "anthropic" anyway.
    if (base.find("anthropic") == std::string::npos && !derived)
        return fetch_openai_compatible_models(base, key, timeout);
    const std::string url = model_list_url(base);
    // The key as x-api-key first; a refusal is tried once more as a Bearer token.
    auto anthropic_then_bearer = [&]() -> ListOutcome {
        auto as_api_key = list_request(url, key, KeyMode::Anthropic, timeout);
        // A success ends the attempt, and so does a timeout, a 404 or a bad body: another header
        // would not help there.
        if (as_api_key || !refused(as_api_key.error())) return as_api_key;
        return list_request(url, key, KeyMode::Bearer, timeout);
    };
    ListOutcome first = anthropic_then_bearer();
    if (first) return *std::move(first);
    // With no second address to try, the failure of the last attempt is the answer.
    if (!derived) return std::unexpected(AppError::custom(std::move(first.error().message)));
    // The derived base already ends in "/v1", so just "/models" is added to it.
    auto second = list_request(model_list_url(*derived), key, KeyMode::Bearer, timeout);
    if (second) return *std::move(second);
    // A refusal at the derived address suggests that key and address do not belong together, so it
    // gets its own text. Other failures end in the message naming both addresses.
    if (refused(second.error()))
        return std::unexpected(AppError::custom(core::say(
            "api_config.key_refused",
            "{url} 拒绝了当前 API Key（HTTP {status}），请核对 Base URL 与 API Key 是否配套—— 同一厂商的不同计费端点常各绑一把 Key"
            "（例如阿里云百炼的按量付费 Key 以 sk- 开头，Token Plan 的 Key 以 sk-sp- 开头，两者不能混用）",
            {*derived, std::to_string(second.error().status)})));
    return std::unexpected(AppError::custom(core::say("api_config.no_model_list", "该端点未提供模型清单接口（{first} 与 {second} 均失败）", {base, *derived})));
}

Result<ModelIds> gemini_models(const std::string& base_url, const std::string& key, std::chrono::milliseconds timeout) {
    if (core::trim_unicode(base_url).empty()) return std::unexpected(AppError::custom("base_url is required"));
    const std::string base = http::normalize_base(base_url);
    // A version already in the base is kept: one ending in "/v1" becomes
    // "/v1/models?pageSize=1000", while one without a version gets "/v1beta" first. The key
    // travels in a header here, so the address in error texts does not contain it.
    const bool versioned = base.find("/v1beta") != std::string::npos || base.find("/v1/") != std::string::npos ||
                           base.ends_with("/v1");
    const std::string url = versioned ? base + "/models?pageSize=1000" : base + "/v1beta/models?pageSize=1000";
    auto res = get(url, {{"x-goog-api-key", key}}, timeout);
    if (!res) return std::unexpected(AppError::custom(std::move(res.error().message)));
    nlohmann::json doc;
    try {
        doc = core::parse_json_or_throw(res->body);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(AppError::custom(core::say("api_config.list_bad_json", "解析 {url} JSON 失败: {reason}", {http::redact_url(url), e.what()})));
    }
    auto models = doc.is_object() ? doc.find("models") : doc.end();
    if (!doc.is_object() || models == doc.end() || !models->is_array())
        return std::unexpected(AppError::custom(core::say("api_config.list_no_models", "{url} 响应缺少 models 数组", {http::redact_url(url)})));
    ModelIds out;
    for (const auto& item : *models) {
        auto name = item.is_object() ? item.find("name") : item.end();
        if (!item.is_object() || name == item.end() || !name->is_string()) continue;
        std::string id = name->get<std::string>();
        // The prefix is 7 characters long: "models/abc" becomes "abc". A name without it is taken
        // as it stands.
        if (id.starts_with("models/")) id.erase(0, 7);
        out.push_back(std::move(id));
    }
    return out;
}

std::int64_t models_now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The credential text to use for a stored profile, by the current-login and refresh rules.
Result<std::string> profile_credentials(database::Database& db, const std::string& id, QuotaServices& quota) {
    auto profile = TRY(get_profile(db, id));
    if (!profile) return std::unexpected(AppError::custom(core::say("api_config.profile_gone", "档案不存在（可能已被删除）")));
    auto login = profile_oauth_credentials(*profile);
    if (!login) return std::unexpected(AppError::custom(core::say("api_config.no_oauth", "该档案没有保存 OAuth 凭据，请先完成登录")));
    const auto current_email = read_claude_oauth_email();
    // Both addresses must be known and exactly equal. If either is missing, the profile counts as
    // another account and takes the refresh path.
    if (login->email && current_email && *login->email == *current_email) {
        // The current login: Claude Code renews its own tokens, so they are never refreshed here.
        auto current = read_claude_credentials_text();
        // The text on disk is used instead of the profile's copy, since Claude Code may have
        // renewed the login after the copy was stored.
        if (!current) return std::unexpected(AppError::custom(core::say("api_config.current_unread", "读不到当前登录账号的凭据文件")));
        if (!token_still_valid(*current, models_now_ms()))
            return std::unexpected(AppError::custom(core::say("api_config.current_just_expired", "当前登录账号的凭据刚过期，Claude Code 下次使用时会自动续期，稍后再试")));
        return *current;
    }
    // From here the login is not known to be the current one, so its token may be refreshed, and
    // the outcome may already have been written back through `db`.
    RefreshOutcome refreshed = quota.refresh_claude_oauth_token(db, *profile);
    switch (refreshed.status) {
        case RefreshStatus::Fresh:
            if (!refreshed.credentials) return std::unexpected(AppError::custom(core::say("api_config.no_oauth", "该档案没有保存 OAuth 凭据，请先完成登录")));
            return *refreshed.credentials;
        // New credentials that could not be stored are withheld and reported as an error, not used
        // for this one request.
        case RefreshStatus::NotStoredBack:
            return std::unexpected(AppError::custom(core::say("api_config.refreshed_unsaved", "凭据已刷新但回写档案失败，已放弃本次获取以免丢账号: {reason}", {refreshed.detail})));
        case RefreshStatus::Rejected: return std::unexpected(AppError::custom(core::say("api_config.login_rejected", "登录凭据已失效，需要重新登录: {reason}", {refreshed.detail})));
        case RefreshStatus::Transient: return std::unexpected(AppError::custom(core::say("api_config.refresh_transient", "刷新暂时失败: {reason}", {refreshed.detail})));
        // Failed shares the general message below. With no default case, a compiler that checks
        // enum switches can point out a status added later.
        case RefreshStatus::Failed: break;
    }
    return std::unexpected(AppError::custom(core::say("api_config.refresh_failed", "刷新失败: {reason}", {refreshed.detail})));
}

}  // namespace

// Keeps "/v1" from being doubled. The base must come without a trailing slash: "x/v1/" would not
// match and would become "x/v1//v1/models".
std::string model_list_url(const std::string& base) {
    return base.ends_with("/v1") ? base + "/models" : base + "/v1/models";
}

// Guesses the OpenAI-style sibling of an Anthropic-style base: "x/apps/anthropic" gives
// "x/compatible-mode/v1", "x/anthropic" gives "x/v1" and "x/coding" gives "x/coding/v1".
std::optional<std::string> derived_openai_base(const std::string& base_url) {
    const std::string base(core::trim_trailing_slashes(base_url));
    auto strip = [&](std::string_view suffix) { return base.substr(0, base.size() - suffix.size()); };
    // Has to be tested before the shorter "/anthropic", which matches the same text and would
    // leave "x/apps/v1".
    if (base.ends_with("/apps/anthropic")) return strip("/apps/anthropic") + "/compatible-mode/v1";
    if (base.ends_with("/anthropic")) return strip("/anthropic") + "/v1";
    if (base.ends_with("/coding")) return base + "/v1";
    return std::nullopt;
}

Result<ModelIds> fetch_openai_compatible_models(const std::string& base_url, const std::string& api_key,
                                                std::chrono::milliseconds timeout) {
    if (core::trim_unicode(base_url).empty()) return std::unexpected(AppError::custom("base_url is required"));
    return as_listed(list_request(model_list_url(http::normalize_base(base_url)), api_key, KeyMode::Bearer, timeout));
}

// A tool that is not named here falls through to the OpenAI-style list.
Result<ModelIds> fetch_provider_models(const std::string& tool_id, const std::string& base_url, const std::string& api_key,
                                       std::chrono::milliseconds timeout) {
    if (tool_id == core::kGemini || tool_id == core::kAntigravity) return gemini_models(base_url, api_key, timeout);
    if (tool_id == kClaudeCode) return anthropic_compatible_models(base_url, api_key, timeout);
    return fetch_openai_compatible_models(base_url, api_key, timeout);
}

Result<ModelIds> fetch_claude_oauth_models(database::Database& db, const std::optional<std::string>& profile_id,
                                           const std::optional<http::Proxy>& proxy, QuotaServices& quota,
                                           const VendorEndpoints& endpoints, std::chrono::milliseconds timeout) {
    std::string credentials;
    // A blank id means the current login, just like none. Its token is sent without a look at the
    // expiry, so an expired one shows up as the 401 below.
    if (!profile_id || core::trim_unicode(*profile_id).empty()) {
        auto current = read_claude_credentials_text();
        if (!current) return std::unexpected(AppError::custom(core::say("api_config.no_current_login", "读不到当前登录的凭据，请先完成登录")));
        credentials = *current;
    } else {
        credentials = TRY(profile_credentials(db, *profile_id, quota));
    }
    const auto doc = core::parse_json(credentials);
    // Points into `doc`, which therefore has to outlive it. The contains checks must stay in front
    // of each lookup, because indexing a const JSON object by a missing key is undefined.
    const nlohmann::json* token = nullptr;
    if (doc.is_object() && doc.contains("claudeAiOauth") && doc["claudeAiOauth"].is_object() &&
        doc["claudeAiOauth"].contains("accessToken") && doc["claudeAiOauth"]["accessToken"].is_string())
        token = &doc["claudeAiOauth"]["accessToken"];
    if (!token) return std::unexpected(AppError::custom(core::say("api_config.no_access_token", "该档案的凭据里没有 OAuth accessToken")));

    http::Request req;
    req.url = endpoints.anthropic + "/v1/models?limit=1000";
    req.timeout = timeout;
    req.proxy = proxy;
    req.headers = {{"Authorization", "Bearer " + token->get<std::string>()},
                   {"anthropic-beta", "oauth-2025-04-20"},
                   {"anthropic-version", "2023-06-01"},
                   {"Accept", "application/json"}};
    auto res = http::send(req);
    if (!res) return std::unexpected(AppError::custom(core::say("api_config.models_request_failed", "请求模型列表失败: {reason}", {res.error().cause()})));
    // Only 200 is read as a list; another 2xx status ends in the general HTTP error.
    switch (res->status) {
        case 200: {
            nlohmann::json body;
            try {
                body = core::parse_json_or_throw(res->body);
            } catch (const nlohmann::json::exception& e) {
                return std::unexpected(AppError::custom(core::say("api_config.models_bad_json", "模型列表不是合法 JSON: {reason}", {e.what()})));
            }
            auto ids = ids_of_data(body);
            if (!ids || ids->empty()) return std::unexpected(AppError::custom(core::say("api_config.no_models", "接口没有返回任何模型")));
            return *ids;
        }
        case 401: return std::unexpected(AppError::custom(core::say("api_config.login_401", "登录凭据无效或已过期（401），请重新登录该账号")));
        case 403:
            // The advice depends on the route: with a proxy in use the user is told to change the
            // node, without one to turn a proxy on.
            if (proxy) return std::unexpected(AppError::custom(core::say("api_config.refused_403_proxy", "Anthropic 拒绝了请求（403）：当前代理的出口 IP 可能被风控，换个节点再试")));
            return std::unexpected(AppError::custom(
                core::say("api_config.refused_403",
                          "Anthropic 拒绝了请求（403）：多为出口 IP 风控，请在「网络」里开启 Claude Code 的代理，或在本档案打开「使用代理」后重试")));
        case 429: return std::unexpected(AppError::custom(core::say("api_config.too_many_429", "请求太频繁（429），稍后再试")));
        default: return std::unexpected(AppError::custom(core::say("api_config.models_http", "获取模型列表失败（HTTP {status}）", {std::to_string(res->status)})));
    }
}

}  // namespace tarnlex::api_config
