/*
 * Turns the text of Grok's auth.json into a login and moves that text to and from disk. parse_auth
 * and login_key share one search for the login account, so both speak of the same account.
 * read_auth and read_login_credentials load the same file but treat a missing login differently:
 * the first returns an empty optional, the second an error that asks the user to log in.
 */
#include "tool_config/grok/auth.h"

#include <fmt/format.h>

#include "core/files.h"
#include "core/json_utils.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "core/text.h"
#include "tool_config/grok/paths.h"
#include "workspace/file_transport.h"

namespace tarnlex::tool_config::grok {
namespace {

using json = nlohmann::json;

// The account object of the login; json's object keeps its members in byte order of the names.
std::optional<json> grok_login_account(std::string_view text) {
    auto doc = core::parse_json(text);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    // Entries that cannot be a login are passed over, not treated as an error: {"a": 1, "b":
    // {"key": " "}, "c": {"key": "k"}} gives c.
    for (auto& [name, account] : doc.items()) {
        if (!account.is_object()) continue;
        auto key = account.find("key");
        if (key == account.end() || !key->is_string() || core::is_blank(key->get_ref<const std::string&>())) continue;
        return account;
    }
    return std::nullopt;
}

// A missing or non-string member reads as "", so a login without an email still parses; callers
// that rely on one must test for blank.
std::string grok_string_field(const json& object, const char* name) {
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

nlohmann::ordered_json to_json(const AccountInfo& info) { return core::record_json(info); }
core::RecordType record_type(const AccountInfo*) { return core::record_type_of<AccountInfo>("GrokAccountInfo"); }

std::optional<AccountInfo> parse_auth(std::string_view text) {
    auto account = grok_login_account(text);
    if (!account) return std::nullopt;
    return AccountInfo{grok_string_field(*account, "email"), grok_string_field(*account, "expires_at"),
                       grok_string_field(*account, "auth_mode")};
}

std::optional<std::string> login_key(std::string_view text) {
    auto account = grok_login_account(text);
    if (!account) return std::nullopt;
    // No check is needed: grok_login_account returns only accounts whose "key" is a string.
    return (*account)["key"].get<std::string>();
}

Fallible<std::optional<AccountInfo>> read_auth() {
    auto text = TRY(workspace::read_local_text(TRY(auth_json_path()), "auth.json"));
    if (!text) return std::optional<AccountInfo>();
    return parse_auth(*text);
}

Fallible<std::string> read_login_credentials() {
    auto text = TRY(workspace::read_local_text(TRY(auth_json_path()), "auth.json"));
    if (!text) return std::unexpected(core::say("tool_config.grok_no_login", "还没有登录 Grok 账号（未找到 auth.json），请先在会话里执行 grok login"));
    if (!parse_auth(*text)) return std::unexpected(core::say("tool_config.grok_bad_login", "auth.json 里没有有效的登录凭据，请重新执行 grok login"));
    // The raw text is handed on, so members that AccountInfo lacks are kept when it is saved as a
    // profile.
    return std::move(*text);
}

Fallible<void> write_auth_text(std::string_view text) {
    TRY(ensure_grok_home());
    auto written = core::write_file_atomic(TRY(auth_json_path()), text, core::NewFileMode::OwnerOnly);
    if (!written) return std::unexpected(core::say("workspace.unwritten", "写入 {file} 失败: {reason}", {"auth.json", written.error()}));
    return {};
}

}  // namespace tarnlex::tool_config::grok
