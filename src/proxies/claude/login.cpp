/*
 * Reads the Codex login from its file and hands out its tokens, renewing them over HTTP when the
 * access token is about to expire. install_codex_login has to supply the file's location first;
 * until then loading fails with a message. obtain_tokens drives the rest: it loads, checks the
 * expiry, and under a lock loads again before it calls refresh, which writes the new tokens to the
 * same file. That file is the only store, as no token is cached in memory between calls.
 */
#include "proxies/claude/login.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <mutex>

#include "api_config/claude_files.h"
#include "core/files.h"
#include "core/json_utils.h"
#include "core/jwt.h"
#include "core/log.h"
#include "core/say.h"
#include "core/text.h"
#include "proxies/claude/constants.h"
#include "proxies/limits.h"
#include "proxies/json_fields.h"

namespace tarnlex::proxies::claude {

using nlohmann::json;

namespace {

std::mutex g_files_mu;
CodexLoginFiles g_files;

// Hands out a copy, so the lock is not held while the callbacks run or the file is read, and a
// later install does not change a call already under way.
CodexLoginFiles installed_files() {
    std::lock_guard lock(g_files_mu);
    return g_files;
}

// The file's text; a missing file is empty.
Fallible<std::string> read_auth_text(const std::filesystem::path& path) {
    auto text = TRY_MSG(api_config::read_text_if_exists(path));
    return text ? std::move(*text) : std::string();
}

std::string utc_rfc3339_now() {
    const auto now = std::chrono::system_clock::now();
    // The remainder is the part below one second, padded to six digits: 42 microseconds are
    // written as ".000042Z".
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1'000'000;
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z", fmt::gmtime(std::chrono::system_clock::to_time_t(now)), micros);
}

// Serialises refreshes: a second request waits and then finds the fresh token in the file.
std::mutex g_refresh_mu;

Fallible<json> call_token_endpoint(const RefreshEndpoint& endpoint, const std::string& refresh_token) {
    http::Request request;
    request.method = "POST";
    request.url = endpoint.url;
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    request.body = compact_json(nlohmann::ordered_json{{"client_id", std::string(kOAuthClientId)},
                                                       {"grant_type", "refresh_token"},
                                                       {"refresh_token", refresh_token},
                                                       {"scope", "openid profile email"}});
    request.connect_timeout = limits::kUpstreamConnectTimeout;
    request.timeout = limits::kRefreshTimeout;
    request.proxy = endpoint.proxy;
    request.connections = endpoint.connections;
    const auto response = http::send(request);
    if (!response) return std::unexpected("刷新请求失败: " + response.error().cause());
    if (response->status < 200 || response->status > 299) {
        // The upstream's body may be long or not valid text, so only a bounded prefix of it goes
        // into the message.
        const std::string text = core::lossy_utf8(response->body);
        return std::unexpected(fmt::format("刷新返回 {}: {}", response->status, core::utf8_prefix(text, limits::kRefreshErrorChars)));
    }
    try {
        return core::parse_json_or_throw(response->body);
    } catch (const json::exception& e) {
        return std::unexpected(fmt::format("刷新响应非 JSON: {}", e.what()));
    }
}

// The refreshed tokens, written back into the document and the file (a failed write is logged;
// the new tokens are used anyway).
Fallible<CodexTokens> refresh(const RefreshEndpoint& endpoint, CodexTokens tokens, const CodexLoginFiles& files,
                              const std::filesystem::path& path) {
    const json answer = TRY(call_token_endpoint(endpoint, tokens.refresh_token));
    const json* access = member(answer, "access_token");
    // Without a new access token the refresh has failed, and this return comes before anything in
    // the document or the file is changed.
    if (!access || !access->is_string()) return std::unexpected(std::string("刷新响应缺 access_token"));
    tokens.access_token = access->get<std::string>();
    const json* id_token = member(answer, "id_token");
    const json* refresh_token = member(answer, "refresh_token");
    // The endpoint may leave these two out; the values loaded from the file then stay in force.
    if (id_token && id_token->is_string()) tokens.id_token = id_token->get<std::string>();
    if (refresh_token && refresh_token->is_string()) tokens.refresh_token = refresh_token->get<std::string>();

    // Only keys the refresh answered change; a file without a `tokens` object gets none.
    if (const auto stored = tokens.document.find("tokens"); stored != tokens.document.end() && stored->is_object()) {
        (*stored)["access_token"] = tokens.access_token;
        if (id_token && id_token->is_string()) (*stored)["id_token"] = tokens.id_token;
        if (refresh_token && refresh_token->is_string()) (*stored)["refresh_token"] = tokens.refresh_token;
    }
    if (tokens.document.is_object()) tokens.document["last_refresh"] = utc_rfc3339_now();
    // The whole document that was read is written back, not just the tokens, so keys this code
    // does not know survive the refresh.
    const std::string text = core::dump_json(tokens.document, 2);
    // The default Fallible<void> counts as success, so without the hook the write goes ahead; if
    // the hook fails, the write is skipped and its error is the one logged.
    auto written = files.ensure_home ? files.ensure_home() : Fallible<void>{};
    if (written) written = core::write_file_atomic(path, text, core::NewFileMode::OwnerOnly);
    if (!written) core::log::warn(kServerLogTarget, "[claude-proxy] 刷新后写回 auth.json 失败: {}", written.error());
    // The identity is worked out again from the new text; if that gives none, the account id from
    // loading stays.
    if (files.identity)
        if (auto who = files.identity(text)) tokens.account_id = who->account_id;
    core::log::info(kServerLogTarget, "[claude-proxy] OAuth token 已刷新");
    return tokens;
}

// Sets `path` as well as returning the tokens, so that a refresh writes to the very file that was
// read.
Fallible<CodexTokens> load_with(const CodexLoginFiles& files, std::filesystem::path& path) {
    if (!files.auth_path) return std::unexpected(core::say("proxies.codex_login_unready", "Codex 登录位置未就绪"));
    path = TRY(files.auth_path());
    const std::string text = TRY(read_auth_text(path));
    // read_auth_text gives an empty text for a missing file, so a missing and a blank file both
    // end here as not signed in.
    if (core::trim(text).empty()) return std::unexpected(core::say("proxies.codex_not_signed_in", "Codex 未登录（~/.codex/auth.json 为空），无法复用登录"));
    CodexTokens tokens;
    try {
        tokens.document = core::parse_json_or_throw(text);
    } catch (const json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    const json* stored = member(tokens.document, "tokens");
    // Missing tokens become empty strings rather than errors; is_expiring then reports an empty
    // access token as due, which leads obtain_tokens to a refresh.
    tokens.access_token = text_or(stored ? member(*stored, "access_token") : nullptr);
    tokens.id_token = text_or(stored ? member(*stored, "id_token") : nullptr);
    tokens.refresh_token = text_or(stored ? member(*stored, "refresh_token") : nullptr);
    if (files.identity)
        if (auto who = files.identity(text)) tokens.account_id = who->account_id;
    return tokens;
}

}  // namespace

void install_codex_login(CodexLoginFiles files) {
    std::lock_guard lock(g_files_mu);
    g_files = std::move(files);
}

// Every failure on the way, from hooks not installed to an unreadable file, gives none; no error
// reaches the caller.
std::optional<LoginIdentity> current_login_identity() {
    const CodexLoginFiles files = installed_files();
    if (!files.auth_path || !files.identity) return std::nullopt;
    const auto path = files.auth_path();
    if (!path) return std::nullopt;
    const auto text = read_auth_text(*path);
    if (!text) return std::nullopt;
    return files.identity(*text);
}

Fallible<CodexTokens> load_codex_tokens() {
    std::filesystem::path path;
    return load_with(installed_files(), path);
}

bool is_expiring(std::string_view access_token, std::chrono::system_clock::time_point now) {
    if (access_token.empty()) return true;
    const auto exp = core::jwt_exp(access_token);
    // A token whose expiry cannot be read is taken as still good; otherwise each request would
    // start a refresh.
    if (!exp) return false;
    const auto now_seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // The difference is negative for a token already past its expiry, so that case counts as
    // expiring too. With a margin of 300 seconds, say, 299 left would be due and 300 would not.
    return *exp - now_seconds < limits::kRefreshMargin.count();
}

Fallible<CodexTokens> obtain_tokens(const RefreshEndpoint& endpoint) {
    const CodexLoginFiles files = installed_files();
    std::filesystem::path path;
    auto tokens = TRY(load_with(files, path));
    // The usual case returns here without taking the refresh lock, so requests with a good token
    // do not wait for one another.
    if (!is_expiring(tokens.access_token)) return tokens;
    std::lock_guard lock(g_refresh_mu);
    // Another request may have refreshed while this one waited for the lock. Without this second
    // load, it would go on to spend a refresh token that the other had already replaced.
    tokens = TRY(load_with(files, path));
    if (!is_expiring(tokens.access_token)) return tokens;
    auto refreshed = refresh(endpoint, tokens, files, path);
    if (refreshed) return refreshed;
    // refresh worked on its own copy, so `tokens` still holds what the file gave. It is returned
    // in place of an error because a token inside the margin may still be accepted.
    core::log::warn(kServerLogTarget, "[claude-proxy] OAuth 刷新失败，沿用旧 token: {}", refreshed.error());
    return tokens;
}

}  // namespace tarnlex::proxies::claude
