/*
 * Judges a Codex login from its text and the given time alone. The text comes from the stored
 * profile when an id is given, otherwise from the current auth.json, and both then take the same
 * path: read the identity, compare its expiry, look for a refresh token. An expired login still
 * passes when it can be refreshed, and one without a readable expiry counts as valid.
 */
#include "codex_config/oauth_check.h"

#include <fmt/format.h>

#include <filesystem>
#include <variant>
#include <nlohmann/json.hpp>

#include "codex_config/accounts.h"
#include "codex_config/home.h"
#include "codex_config/identity.h"
#include "core/files.h"
#include "core/json_utils.h"
#include "core/text.h"

namespace tarnlex::codex_config {
namespace {

api_config::TestResult codex_oauth_result(bool ok, std::string code, std::string message) {
    api_config::TestResult r;
    r.ok = ok;
    r.message_code = std::move(code);
    r.message = std::move(message);
    return r;
}

api_config::TestResult codex_no_credentials(std::string message) {
    return codex_oauth_result(false, "oauth_no_credentials", std::move(message));
}

// The current auth.json's text, or the result that says why there is none to check.
std::variant<std::string, api_config::TestResult> current_auth_text() {
    auto path = auth_json_path();
    if (!path) return codex_no_credentials("读取 auth.json 失败: " + path.error());
    std::error_code ec;
    if (!std::filesystem::exists(*path, ec)) return codex_no_credentials("当前未登录 Codex 账号（~/.codex/auth.json 不存在）");
    auto text = core::read_file(*path);
    if (!text) return codex_no_credentials("读取 auth.json 失败: " + text.error().message());
    if (core::trim(*text).empty()) return codex_no_credentials("当前未登录 Codex 账号（auth.json 为空）");
    // Parsed here only for the parser's message; the kind of login is classify_auth_text's.
    try {
        [[maybe_unused]] const auto doc = core::parse_json_or_throw(*text);
    } catch (const nlohmann::json::parse_error& e) {
        // The parser's own message quotes what it last read, which in this file could be part of a
        // token, so the message goes through parse_error_without_text first.
        return codex_no_credentials("解析 auth.json 失败: " + core::parse_error_without_text(e));
    }
    if (classify_auth_text(*text).first != "oauth")
        return codex_no_credentials("当前 auth.json 不是 OAuth 模式（缺少 tokens 字段），无法导入为 OAuth 档案");
    return *std::move(text);
}

// Stricter than classify_auth_text, which takes any non-empty string: a refresh token of spaces
// counts as absent here. Text that does not parse is no object and gives false.
bool has_refresh_token(std::string_view text) {
    const auto doc = core::parse_json(text);
    if (!doc.is_object() || !doc.contains("tokens") || !doc["tokens"].is_object()) return false;
    const auto& tokens = doc["tokens"];
    return tokens.contains("refresh_token") && tokens["refresh_token"].is_string() &&
           !core::trim(tokens["refresh_token"].get_ref<const std::string&>()).empty();
}

}  // namespace

Fallible<api_config::TestResult> test_codex_oauth_credentials(database::Database& db,
                                                              const std::optional<std::string>& profile_id,
                                                              std::int64_t now_sec) {
    std::string text;
    if (profile_id) {
        text = TRY(oauth_profile_auth_json(TRY_MSG(api_config::oauth_profile(db, *profile_id))));
    } else {
        auto current = current_auth_text();
        // A TestResult in the variant is already the final answer; past this line it holds the
        // text.
        if (auto* result = std::get_if<api_config::TestResult>(&current)) return *result;
        text = std::get<std::string>(std::move(current));
    }
    auto identity = parse_auth_identity(text);
    // Also reached by a login that passed as "oauth" on an access or refresh token alone, or whose
    // id token cannot be decoded.
    if (!identity) return codex_no_credentials("auth.json 里没有 tokens.id_token（未登录，或只配了 API Key 而非 OAuth）");
    // The moment of expiry counts as expired: at now_sec 1000 an exp of 1000 is over and 1001 is
    // still valid. A missing exp skips the block.
    if (identity->exp && *identity->exp <= now_sec) {
        if (has_refresh_token(text))
            return codex_oauth_result(true, "oauth_pending_refresh",
                                fmt::format("id_token 已于 unix_sec={} 过期，但 refresh_token 仍在：启动会话时 codex 会自动续期", *identity->exp));
        return codex_oauth_result(false, "oauth_expired", fmt::format("id_token 已于 unix_sec={} 过期，且 refresh_token 缺失", *identity->exp));
    }
    const std::string who = identity->email ? *identity->email : identity->name ? *identity->name : "未知账号";
    return codex_oauth_result(true, "oauth_local_valid", fmt::format("本地凭证有效（{} · {}）", who, identity->plan.value_or("-")));
}

}  // namespace tarnlex::codex_config
